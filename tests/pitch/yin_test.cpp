/*
 * Checks the YIN stages one at a time: lag_bounds turns a sample rate into the searched lag range,
 * difference fills the squared-difference sum for every lag of a frame, cumulative_mean_normalized
 * turns that into the normalized curve, refined_lag picks the first dip below the threshold and
 * refines it with a parabola, and deviation_cents maps a frequency to cents from 440. Each gets
 * hand-built input whose expected output is worked out in the cases, and the vector forms of
 * difference are held bit for bit to the direct form.
 */
#include "pitch/yin.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace velutone::pitch::yin {
namespace {

TEST(Yin, LagBounds) {
    struct Case {
        double rate;
        std::size_t min, max;
    };
    // The bounds follow rate / 4000 for the shortest lag and rate / 50 for the longest, truncated,
    // with the longest capped at 2047: 44,100 gives 11 and 882, 192,000 gives 48 and 3840 capped
    // to 2047; zero or negative rates give 0 and 0.
    for (const auto c : {Case{44'100, 11, 882}, Case{48'000, 12, 960}, Case{96'000, 24, 1920},
                         Case{192'000, 48, 2047}, Case{384'000, 96, 2047}, Case{8'000, 2, 160},
                         Case{0, 0, 0}, Case{-44'100, 0, 0}}) {
        const auto bounds = lag_bounds(c.rate);
        EXPECT_EQ(bounds.min, c.min) << c.rate;
        EXPECT_EQ(bounds.max, c.max) << c.rate;
    }
}

// Uniform noise under a slow envelope 1 + sin(0.01 i) that swings between 0 and 2, times scale;
// each value is rounded to float precision though stored as double.
std::array<double, FRAME_LEN> random_frame(unsigned seed, double scale) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::array<double, FRAME_LEN> x{};
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(uniform(rng) * scale * (1.0 + std::sin(i * 0.01)));
    return x;
}

TEST(Yin, DirectDifferenceOfARamp) {
    // (x[j] - x[j + tau])^2 = tau^2 for every j of a ramp.
    std::array<double, FRAME_LEN> ramp{};
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<double>(i);
    std::array<double, LAGS> d{};
    difference_direct(ramp, d);
    for (std::size_t tau : {0u, 1u, 2u, 100u, 2047u})
        EXPECT_EQ(d[tau], 2048.0 * tau * tau);
}

// Every vector unit gives exactly the sums of the direct form, bit for bit.
TEST(Yin, VectorDifferenceEqualsTheDirectForm) {
    std::vector<std::array<double, FRAME_LEN>> frames;
    for (unsigned seed = 1; seed <= 3; ++seed)
        frames.push_back(random_frame(seed, 1.0));
    // Tiny and large amplitudes and a sparse frame with spikes near both ends make any change in
    // summation order show up as rounding differences.
    frames.push_back(random_frame(4, 1e-6));
    frames.push_back(random_frame(5, 3e4));
    std::array<double, FRAME_LEN> spikes{};
    spikes[0] = 1.0;
    spikes[1000] = -1e-9;
    spikes[4094] = 7.0;
    frames.push_back(spikes);
    for (const Simd simd : {Simd::sse2, Simd::avx2, Simd::avx512}) {
        // Units the CPU lacks are skipped, so fewer paths are checked on such machines.
        if (!simd_supported(simd))
            continue;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            std::array<double, LAGS> expected{};
            std::array<double, LAGS> actual{};
            difference_direct(frames[f], expected);
            difference(frames[f], actual, simd);
            for (std::size_t tau = 0; tau < LAGS; ++tau)
                ASSERT_EQ(actual[tau], expected[tau])
                    << "simd " << static_cast<int>(simd) << " frame " << f << " lag " << tau;
        }
    }
    std::array<double, LAGS> automatic{};
    std::array<double, LAGS> expected{};
    // The overload without a Simd argument must match as well.
    difference(frames[0], automatic);
    difference_direct(frames[0], expected);
    EXPECT_EQ(automatic, expected);
}

TEST(Yin, CumulativeMeanNormalizedDifference) {
    std::array<double, LAGS> d{};
    std::array<double, LAGS> cmnd{};
    // cmnd[tau] = d[tau] · tau / (d[1] + ... + d[tau]), with cmnd[0] fixed at 1.
    d[0] = 5.0;  // d(0) takes no part
    d[1] = 2.0;
    d[2] = 4.0;
    d[3] = 0.0;
    d[4] = 6.0;
    cumulative_mean_normalized(d, cmnd);
    EXPECT_EQ(cmnd[0], 1.0);
    EXPECT_EQ(cmnd[1], 1.0);        // 2 * 1 / 2
    EXPECT_EQ(cmnd[2], 8.0 / 6.0);  // 4 * 2 / 6
    EXPECT_EQ(cmnd[3], 0.0);        // 0 * 3 / 6
    EXPECT_EQ(cmnd[4], 2.0);        // 6 * 4 / 12
    EXPECT_EQ(cmnd[5], 0.0);        // 0 * 5 / 12

    std::array<double, LAGS> silence{};
    cumulative_mean_normalized(silence, cmnd);
    for (double v : cmnd)
        ASSERT_EQ(v, 1.0);  // no positive sum: 1 everywhere
}

// A d' curve of ones with the given values placed at their lags.
std::array<double, LAGS> curve(std::initializer_list<std::pair<std::size_t, double>> points) {
    // Ones sit above the 0.25 threshold, so only the placed points can form a dip.
    std::array<double, LAGS> c;
    c.fill(1.0);
    for (const auto& [tau, value] : points)
        c[tau] = value;
    return c;
}

TEST(Yin, RefinedLag) {
    struct Case {
        const char* name;
        std::array<double, LAGS> cmnd;
        LagBounds bounds;
        std::optional<double> lag;
    };
    // The search starts at bounds.min, takes the first lag strictly below 0.25, walks on while the
    // next lag is lower and within bounds.max, then shifts to the vertex of the parabola through
    // that lag and its neighbours: (c[l-1] - c[l+1]) / (2 (c[l-1] - 2 c[l] + c[l+1])).
    const Case cases[] = {
        {"no dip", curve({}), {11, 882}, std::nullopt},
        {"exactly the threshold is not below it", curve({{100, 0.25}}), {11, 882}, std::nullopt},
        // First lag below 0.25 is 100; descends to 102; vertex through (101, .2) (102, .1) (103,
        // .4): 102 + (0.2 - 0.4) / (2 (0.2 - 0.2 + 0.4)) = 102 - 0.25.
        {"descent and vertex",
         curve({{99, 0.5}, {100, 0.24}, {101, 0.2}, {102, 0.1}, {103, 0.4}, {300, 0.01}}),
         {11, 882},
         101.75},
        {"dip before the lower bound is ignored", curve({{10, 0.1}, {20, 0.2}}), {11, 882}, 20.0},
        {"dip past the upper bound is ignored", curve({{883, 0.1}}), {11, 882}, std::nullopt},
        // Still falling at the upper bound: the descent stops there and refines with lag 51.
        // Vertex through (49, .2) (50, .1) (51, .0): D = 0, so the lag stays 50.
        {"descent stops at the upper bound",
         curve({{49, 0.2}, {50, 0.1}, {51, 0.0}}),
         {11, 50},
         50.0},
        {"straight line gives the lag itself",
         curve({{60, 0.2}, {61, 0.1}, {62, 0.1}}),
         {11, 882},
         61.0 + (0.2 - 0.1) / (2.0 * (0.2 - 0.2 + 0.1))},
        {"lag 2047 is not refined", curve({{2046, 0.2}, {2047, 0.1}}), {48, 2047}, 2047.0},
        {"lag 0 yields nothing", curve({{0, 0.1}}), {0, 0}, std::nullopt},
        {"first dip wins over a deeper later one",
         curve({{200, 0.2}, {201, 0.3}, {400, 0.001}}),
         {11, 882},
         200.0 + (1.0 - 0.3) / (2.0 * (1.0 - 0.4 + 0.3))},
    };
    // In the straight-line case the walk stops at 61, as 62 is not lower, and (0.2 - 0.1) / (2 ·
    // 0.1) moves it to 61.5; in the first-dip case 201 rises, so 200 is refined with neighbours
    // 1.0 and 0.3 and the dip at 400 is never reached.
    for (const auto& c : cases) {
        const auto lag = refined_lag(c.cmnd, c.bounds);
        ASSERT_EQ(lag.has_value(), c.lag.has_value()) << c.name;
        if (lag) {
            EXPECT_DOUBLE_EQ(*lag, *c.lag) << c.name;
        }
    }
}

TEST(Yin, DeviationCents) {
    struct Case {
        double hz;
        std::optional<double> cents;
    };
    // Cents from 440 are folded to the nearest semitone, so 415 Hz (-101.27 cents) reads -1.27 and
    // 3999 Hz reads +20.88; frequencies must lie strictly between 50 and 4000 Hz, and a folded
    // 44.9 passes while -45.04 fails.
    const Case cases[] = {
        {440.0, 0.0},
        {432.0, -31.766653633},
        {415.0, -1.270624748},  // a semitone and 1.27 cents below 440
        {3999.0, 20.876622743},
        {61.7354, -0.000354938},
        {112.89019524623615, 44.9},
        {428.7, std::nullopt},  // -45.04 cents: outside the window
        {50.0, std::nullopt},   // the pitch limits are strict
        {4000.0, std::nullopt},
        {45.0, std::nullopt},
        {0.0, std::nullopt},
        {-440.0, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto cents = deviation_cents(c.hz);
        ASSERT_EQ(cents.has_value(), c.cents.has_value()) << c.hz;
        if (cents) {
            EXPECT_NEAR(*cents, *c.cents, 1e-8) << c.hz;
        }
    }
}

}  // namespace
}  // namespace velutone::pitch::yin
