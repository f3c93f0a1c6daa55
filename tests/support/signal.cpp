/*
 * Measures test audio numerically. A radix-2 FFT of a Hann-windowed, zero-padded signal gives the
 * magnitude spectrum. A direct single-frequency DTFT over the same window refines the spectral
 * peak below one bin and measures a tone's amplitude. The level helpers, the deinterleaving and
 * the RIFF/WAVE reader keep no state between calls.
 */
#include "support/signal.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <numbers>

namespace velutone::test {

namespace {

// In-place iterative Cooley-Tukey transform, and `a.size()` must be a power of two. The first loop
// reorders elements by bit-reversed index: for n = 8, index 1 (001) swaps with 4 (100). The
// butterflies below then combine halves of growing length.
void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        // Twiddle step for this stage: w starts at 1 and is advanced by wlen, giving e^(-2πik/len)
        // for butterfly k.
        const double ang = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> wlen(std::cos(ang), std::sin(ang));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                auto u = a[i + k];
                auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wlen;
            }
        }
    }
}

// Symmetric Hann window, 0 at both ends, using n - 1 as the denominator. For n = 1 the denominator
// becomes 1, so the single sample gets weight 0 rather than a division by zero.
double hann(std::size_t i, std::size_t n) {
    return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                static_cast<double>(n > 1 ? n - 1 : 1));
}

// |DTFT| of the Hann-windowed signal at one frequency.
double dtft_magnitude(std::span<const float> x, double freq, double rate) {
    const double w = 2.0 * std::numbers::pi * freq / rate;
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i] * hann(i, x.size());
        re += v * std::cos(w * static_cast<double>(i));
        im -= v * std::sin(w * static_cast<double>(i));
    }
    return std::hypot(re, im);
}

}  // namespace

std::vector<double> magnitude_spectrum(std::span<const float> mono, std::size_t* fft_size) {
    // Smallest power of two not below the input length. For 48000 samples n is 65536, and the
    // extra entries stay zero.
    std::size_t n = 1;
    while (n < mono.size())
        n <<= 1;
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < mono.size(); ++i)
        a[i] = mono[i] * hann(i, mono.size());
    fft(a);
    std::vector<double> mag(n / 2 + 1);
    for (std::size_t k = 0; k < mag.size(); ++k)
        mag[k] = std::abs(a[k]);
    if (fft_size != nullptr)
        *fft_size = n;
    return mag;
}

double spectral_peak_hz(std::span<const float> mono, double sample_rate, double min_hz) {
    if (mono.size() < 16)
        return 0.0;
    // Zero-pad generously so the coarse peak is within a fraction of the true one.
    std::vector<float> padded(mono.begin(), mono.end());
    std::size_t n = 0;
    auto mag = magnitude_spectrum(padded, &n);
    // Hz per bin. At 48000 Hz with n = 65536 one bin is about 0.73 Hz, so min_hz = 20 starts the
    // search at bin 28.
    const double bin_hz = sample_rate / static_cast<double>(n);
    std::size_t first = static_cast<std::size_t>(std::ceil(min_hz / bin_hz));
    std::size_t best = std::max<std::size_t>(first, 1);
    for (std::size_t k = best; k + 1 < mag.size(); ++k)
        if (mag[k] > mag[best])
            best = k;
    // Golden-section search of the windowed DTFT magnitude within one bin of the peak.
    double lo = (static_cast<double>(best) - 1.0) * bin_hz;
    double hi = (static_cast<double>(best) + 1.0) * bin_hz;
    // g ≈ 0.618. Each step keeps the part of the bracket holding the larger probe and reuses the
    // other probe, so each step costs one new DTFT.
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = hi - g * (hi - lo), d = lo + g * (hi - lo);
    double fc = dtft_magnitude(mono, c, sample_rate), fd = dtft_magnitude(mono, d, sample_rate);
    // Stops after 40 steps or once the bracket is narrower than 1e-4 Hz. A 1.5 Hz bracket times
    // 0.618^40 is already far below that.
    for (int it = 0; it < 40 && hi - lo > 1e-4; ++it) {
        if (fc > fd) {
            hi = d, d = c, fd = fc;
            c = hi - g * (hi - lo);
            fc = dtft_magnitude(mono, c, sample_rate);
        } else {
            lo = c, c = d, fc = fd;
            d = lo + g * (hi - lo);
            fd = dtft_magnitude(mono, d, sample_rate);
        }
    }
    return (lo + hi) / 2.0;
}

double tone_amplitude(std::span<const float> mono, double hz, double sample_rate) {
    if (mono.empty())
        return 0.0;
    // The Hann window's sum is n / 2, and a sine of amplitude a gives a peak of a * sum / 2.
    return 4.0 * dtft_magnitude(mono, hz, sample_rate) / static_cast<double>(mono.size());
}

double rms(std::span<const float> samples) {
    if (samples.empty())
        return 0.0;
    double sum = 0.0;
    for (float s : samples)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double peak_abs(std::span<const float> samples) {
    double p = 0.0;
    for (float s : samples)
        p = std::max(p, static_cast<double>(std::fabs(s)));
    return p;
}

// Takes every `channels`-th sample starting at `index`. With 2 channels and index 1, L0 R0 L1 R1
// gives R0 R1. Zero channels gives an empty result.
std::vector<float> channel(std::span<const float> interleaved, unsigned channels, unsigned index) {
    std::vector<float> out;
    if (channels == 0)
        return out;
    out.reserve(interleaved.size() / channels);
    for (std::size_t i = index; i < interleaved.size(); i += channels)
        out.push_back(interleaved[i]);
    return out;
}

std::optional<WavAudio> read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    WavAudio wav;
    unsigned format = 0, bits = 0;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id(bytes.data() + at, 4);
        std::size_t size = u32(at + 4);
        const std::size_t body = at + 8;
        // The fmt chunk holds the format tag (1 is PCM, 3 is IEEE float), the channel count, the
        // sample rate, and the bits per sample at offset 14. For WAVE_FORMAT_EXTENSIBLE (0xFFFE),
        // the real format code is the first field of the subformat at offset 24.
        if (id == "fmt " && body + 16 <= bytes.size()) {
            format = u16(body);
            wav.channels = u16(body + 2);
            wav.sample_rate = u32(body + 4);
            bits = u16(body + 14);
            if (format == 0xFFFE && size >= 26)
                format = u16(body + 24);
        } else if (id == "data") {
            if (size == 0 || body + size > bytes.size())
                size = bytes.size() - body;
            // Bytes per sample: 24 bits gives 3. If no fmt chunk came before data, bits and
            // channels are still 0 and the file is refused.
            const unsigned width = bits / 8;
            if (width == 0 || wav.channels == 0)
                return std::nullopt;
            const std::size_t count = size / width;
            wav.samples.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                const char* p = bytes.data() + body + i * width;
                float v = 0.0f;
                if (format == 3 && width == 4) {
                    std::memcpy(&v, p, 4);
                } else if (format == 1 && width == 2) {
                    std::int16_t s;
                    std::memcpy(&s, p, 2);
                    v = static_cast<float>(s / 32768.0);
                } else if (format == 1 && width == 3) {
                    // The three bytes fill the top of a 32-bit integer, so the sign lands in bit
                    // 31 and dividing by 2^31 scales like 32-bit PCM. For example, bytes 00 00 80
                    // give -1.0.
                    std::int32_t s = (static_cast<unsigned char>(p[0]) << 8) |
                                     (static_cast<unsigned char>(p[1]) << 16) |
                                     (static_cast<unsigned char>(p[2]) << 24);
                    v = static_cast<float>(s / 2147483648.0);
                } else if (format == 1 && width == 4) {
                    std::int32_t s;
                    std::memcpy(&s, p, 4);
                    v = static_cast<float>(s / 2147483648.0);
                } else {
                    return std::nullopt;
                }
                wav.samples.push_back(v);
            }
            return wav;
        }
        // Chunks are padded to an even length, so an odd size skips one more byte.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace velutone::test
