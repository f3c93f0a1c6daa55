// SincResampler: converts interleaved chain samples (signed 32-bit, full scale 2^31) from a
// source's sample rate to the output rate.
//
// Input is collected per channel as 64-bit floats (sample / (2^31 − 1)) and converted in fixed
// chunks of 1024 frames by a `SincFixedIn` (sinc length 128, table oversampling 128, linear
// interpolation, Blackman-Harris² window, cutoff 0.95, × ratio when converting down); output
// floats go back clamped to [-1, 1] × (2^31 − 1). Fewer than 1024 frames per channel wait in the
// converter for the next call; `flush` pads them with silence to one last chunk.
//
// One owner (a decode thread), never shared; no operation blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/sinc_core.hpp"

namespace velutone::audio {

class SincResampler {
  public:
    static constexpr std::size_t kChunkSize = 1024;

    // Both rates must be positive (a zero rate is taken as 1 Hz rather than dividing by zero).
    // Prints "[Resampler] Created: {in}→{out} Hz, ratio {:.6}, chunk_size 1024" on stdout.
    SincResampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels);

    // Converts `interleaved` (whole frames; a trailing partial frame is ignored) and answers the
    // output of every whole chunk now available, possibly nothing. A failed chunk prints
    // "[Resampler] Error: {}" on stderr, is dropped, and the call answers what it had so far.
    std::vector<std::int32_t> process(std::span<const std::int32_t> interleaved);

    // Pads what is buffered with silence to one chunk and converts it; empty when nothing is
    // buffered. Called once at the end of a track.
    std::vector<std::int32_t> flush();

    // Converts what is still held (the buffered frames and the filter's look-ahead) and answers
    // only the output that stands for input received, without the silence `flush` adds: for a
    // source that goes on at another rate through a new converter, so that nothing is lost and
    // no gap opens where the two meet. The converter is spent afterwards.
    std::vector<std::int32_t> drain();

    double ratio() const { return resampler_.ratio(); }
    double cutoff() const { return resampler_.cutoff(); }
    std::size_t channels() const { return channels_; }
    // Frames received but not yet converted (always fewer than 1024 after a call).
    std::size_t buffered_frames() const { return input_buffers_[0].size(); }

  private:
    SincFixedIn resampler_;
    std::vector<std::vector<double>> input_buffers_;   // per channel, de-interleaved
    std::vector<std::vector<double>> output_buffers_;  // per channel, one chunk's output
    std::size_t channels_;
    std::size_t chunk_size_ = kChunkSize;
    std::uint64_t frames_in_ = 0;   // input frames received (silence padding not counted)
    std::uint64_t frames_out_ = 0;  // output frames answered
};

}  // namespace velutone::audio
