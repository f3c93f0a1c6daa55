// A band-limited sinc interpolator that converts fixed chunks of de-interleaved 64-bit float
// frames from one sample rate to another. It keeps its filter history and fractional position
// from chunk to chunk, so a stream fed chunk by chunk comes out continuous.
//
// The filter: a sinc of `kSincLength` taps, windowed with the square of a 4-term Blackman-Harris
// window, tabulated at `kOversampling` points per input sample and linearly interpolated between
// table points. Its cutoff is 0.95 of the input Nyquist frequency, scaled by the ratio when
// converting down, so it always sits at 0.95 of the lower rate's Nyquist frequency.
//
// Output sample k stands at input time k / ratio: there is no added delay, but an output is only
// produced once the input reaches half a filter length past it, so the last 64 input frames of
// each chunk wait for the next one.
//
// Plain class, one owner, no threads, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velutone::audio {

class SincFixedIn {
  public:
    static constexpr std::size_t kSincLength = 128;
    static constexpr std::size_t kOversampling = 128;
    static constexpr double kCutoff = 0.95;

    // Rates in Hz (a zero rate counts as 1 Hz); `chunk_size` input frames per run.
    SincFixedIn(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels,
                std::size_t chunk_size);

    // Output rate / input rate.
    double ratio() const { return ratio_; }
    // Relative to the input Nyquist frequency.
    double cutoff() const { return cutoff_; }
    // The most output frames one run can produce (size the output buffers with this).
    std::size_t max_output_frames() const { return max_output_frames_; }

    // Resamples one chunk: `input` holds one span of exactly `chunk_size` frames per channel,
    // `output` one span per channel of at least `max_output_frames()`. Answers the number of
    // frames written to each output span.
    std::expected<std::size_t, std::string> process_into(
        std::span<const std::span<const double>> input, std::span<const std::span<double>> output);

  private:
    // The interpolated filter for output phase `num / phase_count_`, in the table's tap order.
    const double* filter_for(std::uint64_t num);
    // Output `at` of every channel, for the output whose input frame is `index`.
    void compute(std::int64_t index, const double* filter,
                 std::span<const std::span<double>> output, std::size_t at);
    void advance(std::int64_t& index, std::uint64_t& num) const;
    std::size_t run_in_order(std::int64_t last_index, std::span<const std::span<double>> output);
    std::size_t run_by_phase(std::int64_t last_index, std::span<const std::span<double>> output);

    double ratio_;
    double cutoff_;
    std::size_t channels_;
    std::size_t chunk_size_;
    std::size_t max_output_frames_;
    std::uint64_t phase_count_;    // P: output rate / gcd
    std::uint64_t phase_step_;     // Q: input rate / gcd; each output advances Q / P input frames
    std::vector<double> table_;    // (kOversampling + 1) rows of kSincLength taps
    std::vector<double> phases_;   // phase_count_ interpolated filters when they fit, else empty
    std::vector<double> scratch_;  // one interpolated filter, when `phases_` is empty
    std::vector<std::int64_t> first_index_;     // per phase: its first output's input frame
    std::vector<std::uint64_t> first_num_;      // per phase: its first output's fraction
    std::vector<std::vector<double>> history_;  // per channel: kHistory frames + one chunk
    std::vector<const double*> window_;  // per channel: first input frame of the current output
    std::vector<double> sums_;           // per channel: the current output
    std::int64_t next_index_;            // buffer index of the next output's input frame
    std::uint64_t next_num_;             // its fraction, in units of 1 / phase_count_
    using DotFn = void (*)(const double* const* x, std::size_t channels, const double* h,
                           double* y);
    DotFn dot_;
};

}  // namespace velutone::audio
