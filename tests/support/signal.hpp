// Measurements on recorded or generated audio for the tests: spectral peak, levels, WAV reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velutone::test {

// Frequency of the strongest spectral component of `mono` in Hz, found with a Hann-windowed FFT
// and refined by a fine single-frequency DFT search around the peak bin (precision well under
// 0.01 Hz for a second of a steady tone). Components below `min_hz` are ignored.
double spectral_peak_hz(std::span<const float> mono, double sample_rate, double min_hz = 20.0);

// Magnitude spectrum (Hann window, zero-padded to a power of two of at least `mono.size()`), in
// linear amplitude; bin k stands for k * sample_rate / size.
std::vector<double> magnitude_spectrum(std::span<const float> mono, std::size_t* fft_size);

// Amplitude of the component of `mono` at `hz` (Hann-windowed DTFT): about 0.5 for a steady sine
// of amplitude 0.5 at that frequency, near 0 when none sounds there.
double tone_amplitude(std::span<const float> mono, double hz, double sample_rate);

double rms(std::span<const float> samples);
double peak_abs(std::span<const float> samples);

// One channel out of interleaved frames.
std::vector<float> channel(std::span<const float> interleaved, unsigned channels, unsigned index);

struct WavAudio {
    unsigned sample_rate = 0;
    unsigned channels = 0;
    std::vector<float> samples;  // interleaved, full scale 1.0
};

// Reads a RIFF/WAVE file of PCM 16/24/32-bit or IEEE float 32-bit (as parec and sox write them;
// a data chunk whose size field is 0 or too large runs to the end of the file).
std::optional<WavAudio> read_wav(const std::string& path);

}  // namespace velutone::test
