/*
 * Resamples fixed chunks with a polyphase windowed sinc. The constructor reduces the rates to P
 * output phases per Q input frames, tabulates the filter, and precomputes one filter per phase
 * when they fit in 1 MiB. Each process_into call appends a chunk after 128 history frames. It
 * produces outputs at positions (input frame index, fraction num / P) until the next one's taps
 * would run past the chunk. It then shifts the last 128 frames to the front and rebases the
 * position by the chunk length.
 */
#include "audio/sinc_core.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

namespace velutone::audio {

namespace {

constexpr std::size_t kTaps = SincFixedIn::kSincLength;
constexpr std::size_t kHalf = kTaps / 2;
// An output reads 63 frames before its own and 64 after. After each rebase the next output sits at
// index 64 or later, so 128 kept frames cover both the frames still waiting for outputs and the
// taps before them.
constexpr std::size_t kHistory = kTaps;  // frames kept before each chunk
// Per-phase filters are precomputed when they take at most this many doubles (1 MiB).
constexpr std::size_t kMaxPhaseDoubles = 128 * 1024;

// x == 0 returns the limit 1, since sin(0) / 0 would be NaN.
double sinc(double x) {
    if (x == 0.0)
        return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// 4-term Blackman-Harris window at u in [0, 1], squared.
double blackman_harris2(double u) {
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    const double t = 2.0 * std::numbers::pi * u;
    const double w = a0 - a1 * std::cos(t) + a2 * std::cos(2.0 * t) - a3 * std::cos(3.0 * t);
    return w * w;
}

// Row p holds the taps for an output at fraction p / kOversampling past input frame i, applied
// to input frames i - (kHalf - 1) ... i + kHalf. Each row is scaled to unity gain at DC.
std::vector<double> make_table(double cutoff) {
    std::vector<double> table((SincFixedIn::kOversampling + 1) * kTaps);
    for (std::size_t p = 0; p <= SincFixedIn::kOversampling; ++p) {
        const double frac = static_cast<double>(p) / SincFixedIn::kOversampling;
        double* row = &table[p * kTaps];
        double sum = 0.0;
        for (std::size_t n = 0; n < kTaps; ++n) {
            // Distance of the tap's input frame from the output's time, in input frames.
            const double t = static_cast<double>(kHalf - 1) + frac - static_cast<double>(n);
            // u maps t from [-64, 64] onto [0, 1]: at frac 0, tap 0 has t = 63 and u = 127/128,
            // and tap 127 has t = -64 and u = 0.
            const double u = (t + static_cast<double>(kHalf)) / static_cast<double>(kTaps);
            row[n] = cutoff * sinc(cutoff * t) * blackman_harris2(u);
            sum += row[n];
        }
        for (std::size_t n = 0; n < kTaps; ++n)
            row[n] /= sum;
    }
    return table;
}

// pos is a position in table rows, from 0 to kOversampling. p is clamped to 127 so row p + 1
// always exists; pos = 128 then gives w = 1, which is row 128 itself, and pos = 40.5 blends rows
// 40 and 41 equally.
void interpolate_rows(const std::vector<double>& table, double pos, double* out) {
    auto p = static_cast<std::size_t>(pos);
    if (p >= SincFixedIn::kOversampling)
        p = SincFixedIn::kOversampling - 1;
    const double w = pos - static_cast<double>(p);
    const double* a = &table[p * kTaps];
    const double* b = a + kTaps;
    for (std::size_t n = 0; n < kTaps; ++n)
        out[n] = a[n] + w * (b[n] - a[n]);
}

// y[c] = sum over the kTaps taps of x[c][n] * h[n], for every channel.
void dot_generic(const double* const* x, std::size_t channels, const double* h, double* y) {
    for (std::size_t c = 0; c < channels; ++c) {
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        const double* xc = x[c];
        // There is no tail loop, so kTaps must be a multiple of 4 (it is 128); dot_avx2 likewise
        // needs a multiple of 16.
        for (std::size_t n = 0; n < kTaps; n += 4) {
            acc[0] += xc[n] * h[n];
            acc[1] += xc[n + 1] * h[n + 1];
            acc[2] += xc[n + 2] * h[n + 2];
            acc[3] += xc[n + 3] * h[n + 3];
        }
        y[c] = (acc[0] + acc[2]) + (acc[1] + acc[3]);
    }
}

__attribute__((target("avx2,fma"))) double hsum256(__m256d v) {
    const __m128d lo = _mm256_castpd256_pd128(v);
    const __m128d hi = _mm256_extractf128_pd(v, 1);
    const __m128d s = _mm_add_pd(lo, hi);
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Two channels share each load of the filter. Four accumulators per channel keep eight FMA
// chains in flight, so the loop is bound by loads rather than by the FMA latency.
__attribute__((target("avx2,fma"))) void dot_avx2(const double* const* x, std::size_t channels,
                                                   const double* h, double* y) {
    std::size_t c = 0;
    for (; c + 2 <= channels; c += 2) {
        const double* x0 = x[c];
        const double* x1 = x[c + 1];
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        __m256d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (std::size_t n = 0; n < kTaps; n += 16) {
            const __m256d h0 = _mm256_loadu_pd(h + n);
            const __m256d h1 = _mm256_loadu_pd(h + n + 4);
            const __m256d h2 = _mm256_loadu_pd(h + n + 8);
            const __m256d h3 = _mm256_loadu_pd(h + n + 12);
            a0 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + n), h0, a0);
            b0 = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + n), h0, b0);
            a1 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + n + 4), h1, a1);
            b1 = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + n + 4), h1, b1);
            a2 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + n + 8), h2, a2);
            b2 = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + n + 8), h2, b2);
            a3 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + n + 12), h3, a3);
            b3 = _mm256_fmadd_pd(_mm256_loadu_pd(x1 + n + 12), h3, b3);
        }
        y[c] = hsum256(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)));
        y[c + 1] = hsum256(_mm256_add_pd(_mm256_add_pd(b0, b1), _mm256_add_pd(b2, b3)));
    }
    for (; c < channels; ++c) {
        const double* x0 = x[c];
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t n = 0; n < kTaps; n += 16) {
            a0 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + n), _mm256_loadu_pd(h + n), a0);
            a1 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + n + 4), _mm256_loadu_pd(h + n + 4), a1);
            a2 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + n + 8), _mm256_loadu_pd(h + n + 8), a2);
            a3 = _mm256_fmadd_pd(_mm256_loadu_pd(x0 + n + 12), _mm256_loadu_pd(h + n + 12), a3);
        }
        y[c] = hsum256(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)));
    }
}

}  // namespace

SincFixedIn::SincFixedIn(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t channels,
                         std::size_t chunk_size)
    : channels_(channels), chunk_size_(chunk_size) {
    const std::uint64_t in = std::max<std::uint32_t>(input_rate, 1);
    const std::uint64_t out = std::max<std::uint32_t>(output_rate, 1);
    ratio_ = static_cast<double>(out) / static_cast<double>(in);
    // Converting down scales the cutoff to the output's Nyquist frequency: 48 to 44.1 kHz gives
    // ratio 0.91875 and cutoff about 0.873.
    cutoff_ = ratio_ < 1.0 ? kCutoff * ratio_ : kCutoff;
    // The gcd reduction gives the smallest P and Q: 44.1 to 48 kHz has gcd 300, so P = 160 and Q =
    // 147, and each output advances 147/160 of an input frame.
    const std::uint64_t g = std::gcd(in, out);
    phase_count_ = out / g;
    phase_step_ = in / g;
    // This is ceil(chunk_size × P / Q) + 1: for 1024 frames at 44.1 to 48 kHz, 163,840 / 147
    // rounds up to 1115, giving 1116.
    max_output_frames_ = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(chunk_size) * phase_count_ + phase_step_ - 1) / phase_step_ +
        1);
    table_ = make_table(cutoff_);

    // The test passes for P up to 1024; 44.1 to 192 kHz has P = 640, which takes 81,920 doubles.
    // Otherwise phases_ stays empty and filter_for interpolates a filter for every output.
    if (phase_count_ * kTaps <= kMaxPhaseDoubles) {
        phases_.resize(phase_count_ * kTaps);
        for (std::uint64_t num = 0; num < phase_count_; ++num) {
            const double pos = static_cast<double>(num) / static_cast<double>(phase_count_) *
                               static_cast<double>(kOversampling);
            interpolate_rows(table_, pos, &phases_[num * kTaps]);
        }
        first_index_.resize(phase_count_);
        first_num_.resize(phase_count_);
    } else {
        scratch_.resize(kTaps);
    }

    history_.assign(channels_, std::vector<double>(kHistory + chunk_size_, 0.0));
    window_.resize(channels_);
    sums_.resize(channels_);
    next_index_ = static_cast<std::int64_t>(kHistory);
    next_num_ = 0;
    // The kernel is chosen at run time, so the AVX2 kernel is only called on a CPU that reports
    // both AVX2 and FMA.
    dot_ =
        (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) ? dot_avx2 : dot_generic;
}

// Without precomputed phases the result points into scratch_, which the next call overwrites;
// compute reads it before that happens.
const double* SincFixedIn::filter_for(std::uint64_t num) {
    if (!phases_.empty())
        return &phases_[num * kTaps];
    const double pos = static_cast<double>(num) / static_cast<double>(phase_count_) *
                       static_cast<double>(kOversampling);
    interpolate_rows(table_, pos, scratch_.data());
    return scratch_.data();
}

void SincFixedIn::compute(std::int64_t index, const double* filter,
                          std::span<const std::span<double>> output, std::size_t at) {
    // The 128-frame window ends at index + 64. Since next_index_ is at least 64 after every
    // rebase, start is at least 1.
    const auto start = static_cast<std::size_t>(index - static_cast<std::int64_t>(kHalf - 1));
    for (std::size_t c = 0; c < channels_; ++c)
        window_[c] = history_[c].data() + start;
    dot_(window_.data(), channels_, filter, sums_.data());
    for (std::size_t c = 0; c < channels_; ++c)
        output[c][at] = sums_[c];
}

// num counts fractions of an input frame in units of 1 / P, and whole frames carry into index.
// With P = 160 and Q = 147, (128, 0) becomes (128, 147), then (129, 134).
void SincFixedIn::advance(std::int64_t& index, std::uint64_t& num) const {
    num += phase_step_;
    index += static_cast<std::int64_t>(num / phase_count_);
    num %= phase_count_;
}

std::size_t SincFixedIn::run_in_order(std::int64_t last_index,
                                      std::span<const std::span<double>> output) {
    std::size_t produced = 0;
    // The first position whose window would run past the buffer is left in next_index_ and
    // next_num_ for the next chunk.
    while (next_index_ <= last_index) {
        compute(next_index_, filter_for(next_num_), output, produced++);
        advance(next_index_, next_num_);
    }
    return produced;
}

// Outputs P apart share their phase and stand Q input frames apart: computing them phase by
// phase reads each precomputed filter once per chunk instead of once per output, which keeps
// the filters' memory traffic low when there are many phases (640 for 44.1 to 192 kHz).
std::size_t SincFixedIn::run_by_phase(std::int64_t last_index,
                                      std::span<const std::span<double>> output) {
    std::size_t produced = 0;
    while (next_index_ <= last_index) {
        // The first pass computes nothing: it counts the outputs that fit, records the first P
        // positions, and leaves next_index_ and next_num_ ready for the next chunk.
        if (produced < phase_count_) {
            first_index_[produced] = next_index_;
            first_num_[produced] = next_num_;
        }
        ++produced;
        advance(next_index_, next_num_);
    }
    const std::size_t firsts = std::min<std::size_t>(produced, phase_count_);
    // Each output is still written to its own slot k, so the buffer ends in time order. With fewer
    // outputs than phases, only the phases that occur are visited.
    for (std::size_t j = 0; j < firsts; ++j) {
        const double* filter = &phases_[first_num_[j] * kTaps];
        std::int64_t index = first_index_[j];
        for (std::size_t k = j; k < produced; k += phase_count_) {
            compute(index, filter, output, k);
            index += static_cast<std::int64_t>(phase_step_);
        }
    }
    return produced;
}

std::expected<std::size_t, std::string> SincFixedIn::process_into(
    std::span<const std::span<const double>> input, std::span<const std::span<double>> output) {
    // All checks come before history_ is written, so a refused call leaves the stream's position
    // and history as they were.
    if (input.size() != channels_ || output.size() != channels_) {
        return std::unexpected(
            fmt::format("Wrong number of channels: expected {}, got {} in, {} out", channels_,
                        input.size(), output.size()));
    }
    for (std::size_t c = 0; c < channels_; ++c) {
        if (input[c].size() != chunk_size_) {
            return std::unexpected(
                fmt::format("Wrong number of frames in channel {}: expected {}, got {}", c,
                            chunk_size_, input[c].size()));
        }
        if (output[c].size() < max_output_frames_) {
            return std::unexpected(fmt::format("Output buffer of channel {} too small: {} < {}", c,
                                               output[c].size(), max_output_frames_));
        }
    }
    for (std::size_t c = 0; c < channels_; ++c) {
        std::copy(input[c].begin(), input[c].end(), history_[c].begin() + kHistory);
    }

    // An output at buffer index i needs input frames i - (kHalf - 1) ... i + kHalf.
    const auto last_index = static_cast<std::int64_t>(kHistory + chunk_size_ - 1 - kHalf);
    const std::size_t produced =
        phases_.empty() ? run_in_order(last_index, output) : run_by_phase(last_index, output);
    // Keep the last kHistory frames as the history of the next chunk.
    for (std::size_t c = 0; c < channels_; ++c) {
        // memmove is needed because source and destination overlap when chunk_size is below 128.
        std::memmove(history_[c].data(), history_[c].data() + chunk_size_,
                     kHistory * sizeof(double));
    }
    // This rebases the position onto the shifted buffer: with 1024-frame chunks, a next output at
    // index 1090 moves to 66.
    next_index_ -= static_cast<std::int64_t>(chunk_size_);
    return produced;
}

}  // namespace velutone::audio
