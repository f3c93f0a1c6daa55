// The frame detector of the concert-pitch analyser: the YIN method on frames of 4096 samples,
// lags 0 to 2047, with the analyser's threshold, descent and parabolic refinement. Pure DSP, no
// threads and no I/O; `analyzer.hpp` runs it over a whole signal.
//
// Threads: any; every function works only on its arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace velutone::pitch::yin {

inline constexpr std::size_t FRAME_LEN = 4096;
inline constexpr std::size_t HOP = 2048;
inline constexpr std::size_t LAGS = 2048;  // lags 0 to 2047; also the summation length
inline constexpr double THRESHOLD = 0.25;

using Frame = std::span<const double, FRAME_LEN>;
using LagArray = std::span<double, LAGS>;
using ConstLagArray = std::span<const double, LAGS>;

struct LagBounds {
    std::size_t min;  // sample rate / 4000, truncated
    std::size_t max;  // min(sample rate / 50, 2047), truncated
};
LagBounds lag_bounds(double sample_rate);

// The difference function in the direct form: d(tau) = sum over j = 0..2047, in this order, of
// (x[j] - x[j + tau])^2, for tau = 0..2047.
void difference_direct(Frame x, LagArray d);
// The same sums computed for many lags at once with SIMD (each lag still summed over j in order,
// one rounded product and one rounded sum per step), so every value equals `difference_direct`'s
// bit for bit. Uses the widest vector unit of the CPU.
void difference(Frame x, LagArray d);

// The vector units `difference` can use; `simd` must be supported by the CPU.
enum class Simd { sse2, avx2, avx512 };
bool simd_supported(Simd simd);
void difference(Frame x, LagArray d, Simd simd);

// d'(0) = 1; d'(tau) = d(tau) * tau / (d(1) + ... + d(tau)) when that sum is positive, else 1.
void cumulative_mean_normalized(ConstLagArray d, LagArray cmnd);

// The smallest lag in [min, max] with d' below the threshold, descended to the bottom of its dip
// (never past max) and refined by the vertex of the parabola through its neighbours; nothing when
// no lag passes or the lag is 0.
std::optional<double> refined_lag(ConstLagArray cmnd, LagBounds bounds);

// Cents between `pitch_hz` and the nearest note of the 440 Hz equal-tempered grid (halves round
// away from zero); nothing unless 50 < pitch_hz < 4000 and the deviation lies strictly inside
// +-45 cents.
std::optional<double> deviation_cents(double pitch_hz);

// Work arrays of one frame; reused between frames by one thread.
struct Work {
    double d[LAGS];
    double cmnd[LAGS];
};

// The kept deviation of one frame, or nothing.
std::optional<double> analyze_frame(Frame x, double sample_rate, LagBounds bounds, Work& work);

}  // namespace velutone::pitch::yin
