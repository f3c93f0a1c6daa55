/*
 * Estimates how far a frame's pitch lies from the 440 Hz grid. analyze_frame fills the caller's
 * Work arrays in order: first the difference sums, with the vector variant chosen once per
 * process, then their cumulative-mean normalisation, then the lag search. The lag becomes a
 * frequency as sample_rate / lag and then a cent deviation. lag_bounds limits the search to
 * periods between 4000 Hz and 50 Hz.
 */
#include "pitch/yin.hpp"

#include <cmath>
#include <cstring>

namespace velutone::pitch::yin {

namespace {

// Truncation toward zero to an unsigned integer; negative and NaN give 0.
std::size_t truncate_unsigned(double value) {
    return value >= 1.0 ? static_cast<std::size_t>(value) : 0;
}

}  // namespace

LagBounds lag_bounds(double sample_rate) {
    // At 44100 Hz the bounds are 11 and 882; at 192000 Hz the upper value 3840 is clamped to 2047,
    // since larger lags have no sums.
    const std::size_t max = truncate_unsigned(sample_rate / 50.0);
    return {truncate_unsigned(sample_rate / 4000.0), max < LAGS - 1 ? max : LAGS - 1};
}

// Contraction to FMA would round differently from the vector form on CPUs that have it.
__attribute__((optimize("fp-contract=off"))) void difference_direct(Frame x, LagArray d) {
    // The largest index read is 2047 + 2047 = 4094, inside the 4096-sample frame.
    for (std::size_t tau = 0; tau < LAGS; ++tau) {
        double sum = 0.0;
        for (std::size_t j = 0; j < LAGS; ++j) {
            const double diff = x[j] - x[j + tau];
            sum += diff * diff;
        }
        d[tau] = sum;
    }
}

namespace {

// Eight lags per vector, four vectors per pass: 32 running sums, one per lag, each advanced by one
// squared difference per step of j. The vector type lowers to SSE2, AVX2 or AVX-512 in the
// variants below. Contraction to FMA is off, so product and sum are rounded separately as in the
// direct form.
typedef double Lanes __attribute__((vector_size(64)));
constexpr std::size_t LANES = 8;
constexpr std::size_t BLOCKS = 4;
constexpr std::size_t LAGS_PER_PASS = LANES * BLOCKS;
static_assert(LAGS % LAGS_PER_PASS == 0);

[[gnu::always_inline, gnu::optimize("fp-contract=off")]] inline void difference_lanes(
    const double* x, double* d) {
    // Each pass fills 32 consecutive lags, so 64 passes cover all 2048.
    for (std::size_t tau0 = 0; tau0 < LAGS; tau0 += LAGS_PER_PASS) {
        Lanes sum[BLOCKS] = {};
        for (std::size_t j = 0; j < LAGS; ++j) {
            // Subtracting a zero vector broadcasts x[j] into all eight lanes without changing its
            // value.
            const Lanes head = x[j] - Lanes{};
            const double* tail = x + j + tau0;
#pragma GCC unroll 4
            for (std::size_t b = 0; b < BLOCKS; ++b) {
                Lanes lagged;
                // memcpy makes an unaligned load of x[j + tau0 + 8b] and the seven samples after
                // it.
                std::memcpy(&lagged, tail + b * LANES, sizeof lagged);
                const Lanes diff = head - lagged;
                sum[b] += diff * diff;
            }
        }
        std::memcpy(d + tau0, sum, sizeof sum);
    }
}

[[gnu::optimize("fp-contract=off")]] void difference_sse2(const double* x, double* d) {
    difference_lanes(x, d);
}

[[gnu::target("avx2"), gnu::optimize("fp-contract=off")]] void difference_avx2(const double* x,
                                                                               double* d) {
    difference_lanes(x, d);
}

[[gnu::target("avx512f"), gnu::optimize("fp-contract=off")]] void difference_avx512(const double* x,
                                                                                    double* d) {
    difference_lanes(x, d);
}

Simd widest_simd() {
    if (simd_supported(Simd::avx512))
        return Simd::avx512;
    if (simd_supported(Simd::avx2))
        return Simd::avx2;
    return Simd::sse2;
}

}  // namespace

bool simd_supported(Simd simd) {
    switch (simd) {
        case Simd::sse2:
            return true;
        case Simd::avx2:
            return __builtin_cpu_supports("avx2");
        case Simd::avx512:
            return __builtin_cpu_supports("avx512f");
    }
    return false;
}

void difference(Frame x, LagArray d, Simd simd) {
    switch (simd) {
        case Simd::sse2:
            return difference_sse2(x.data(), d.data());
        case Simd::avx2:
            return difference_avx2(x.data(), d.data());
        case Simd::avx512:
            return difference_avx512(x.data(), d.data());
    }
}

void difference(Frame x, LagArray d) {
    // The function-local static picks the variant on the first call only, and the language makes
    // its initialisation thread-safe.
    static const Simd widest = widest_simd();
    difference(x, d, widest);
}

void cumulative_mean_normalized(ConstLagArray d, LagArray cmnd) {
    cmnd[0] = 1.0;
    double running = 0.0;
    for (std::size_t tau = 1; tau < LAGS; ++tau) {
        running += d[tau];
        // With d[1] = 2 and d[2] = 4, cmnd[1] = 2 × 1 / 2 = 1 and cmnd[2] = 4 × 2 / 6 ≈ 1.33.
        cmnd[tau] = running > 0.0 ? d[tau] * static_cast<double>(tau) / running : 1.0;
    }
}

std::optional<double> refined_lag(ConstLagArray cmnd, LagBounds bounds) {
    std::size_t tau = bounds.min;
    while (tau <= bounds.max && !(cmnd[tau] < THRESHOLD))
        ++tau;
    if (tau > bounds.max)
        return std::nullopt;
    while (tau < bounds.max && cmnd[tau + 1] < cmnd[tau])
        ++tau;
    // A zero lag can only come from a minimum bound of 0, that is, a sample rate below 4000 Hz.
    if (tau == 0)
        return std::nullopt;
    // Lag 2047 has no right neighbour, so it is returned unrefined.
    if (tau > LAGS - 2)
        return static_cast<double>(tau);
    const double a = cmnd[tau - 1];
    const double b = cmnd[tau];
    const double c = cmnd[tau + 1];
    // With a = 0.3, b = 0.1 and c = 0.2 the denominator is 0.6, and the vertex lies 0.1 / 0.6 ≈
    // 0.17 to the right of tau.
    const double denominator = 2.0 * (a - 2.0 * b + c);
    if (std::abs(denominator) > 1e-10)
        return static_cast<double>(tau) + (a - c) / denominator;
    return static_cast<double>(tau);
}

std::optional<double> deviation_cents(double pitch_hz) {
    if (!(pitch_hz > 50.0 && pitch_hz < 4000.0))
        return std::nullopt;
    // 445 Hz gives 12 × log2(445/440) ≈ 0.196 semitones; the nearest note is 0, so the deviation
    // is about +19.6 cents.
    const double semitones = 12.0 * std::log2(pitch_hz / 440.0);
    const double cents = 100.0 * (semitones - std::round(semitones));
    if (!(std::abs(cents) < 45.0))
        return std::nullopt;
    return cents;
}

std::optional<double> analyze_frame(Frame x, double sample_rate, LagBounds bounds, Work& work) {
    const LagArray d(work.d);
    const LagArray cmnd(work.cmnd);
    difference(x, d);
    cumulative_mean_normalized(d, cmnd);
    const auto lag = refined_lag(cmnd, bounds);
    if (!lag)
        return std::nullopt;
    return deviation_cents(sample_rate / *lag);
}

}  // namespace velutone::pitch::yin
