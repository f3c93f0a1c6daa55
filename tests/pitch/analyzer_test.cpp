/*
 * Checks the pitch analyzer on synthetic sines passed straight in as float samples:
 * analyze_samples turns a buffer and a sample rate into a KammertonResult or an error string,
 * summarize reduces per-frame cent deviations to a median and a quartile-based confidence,
 * nearest_tuning maps a frequency to a named row, and to_json serializes a result. The tests pin
 * the frame count, the lag limits at high sample rates, independence from the thread count, the
 * two diagnostic lines on standard output and the exact error messages. Standard output is read
 * through test::CapturedFd while it is alive.
 */
#include "pitch/analyzer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "pitch/yin.hpp"
#include "support/process.hpp"

namespace velutone::pitch {
namespace {

// Equal-amplitude sines at `hz`, peak 0.5 overall.
std::vector<float> tones(std::vector<double> hz, double rate, std::size_t n) {
    // Each sample sums one sine per frequency and divides by the list size, so any number of tones
    // stays within ±0.5; callers always pass at least one frequency.
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (double f : hz)
            sum += std::sin(2.0 * std::numbers::pi * f * i / rate);
        x[i] = static_cast<float>(0.5 * sum / hz.size());
    }
    return x;
}

std::vector<float> tone(double hz, double rate, std::size_t n) {
    return tones({hz}, rate, n);
}

// The expected counts follow (n - 4096) / 2048 + 1 with integer division: 6143 samples still give
// 1, 6144 reach 2, and 441,000 give 436,904 / 2048 = 213, plus 1, so 214.
TEST(Analyzer, FramesCountedFromTheSampleCount) {
    struct Case {
        std::size_t samples;
        std::uint64_t frames;
    };
    for (const auto c :
         {Case{4096, 1}, Case{6143, 1}, Case{6144, 2}, Case{8192, 3}, Case{441'000, 214}}) {
        const auto result = analyze_samples(tone(440.0, 44'100, c.samples), 44'100);
        ASSERT_TRUE(result.has_value()) << c.samples;
        EXPECT_EQ(result->n_pitches, c.frames) << c.samples;
    }
}

TEST(Analyzer, TooFewSamplesFailWithoutOutput) {
    // 4095 is one sample short of the 4096 that the frame counts above start from; these inputs
    // fail before any line is printed, unlike silence, which prints the analysing line first.
    for (std::size_t n : {0u, 1u, 4095u}) {
        test::CapturedFd out(1);
        const auto result = analyze_samples(tone(440.0, 44'100, n), 44'100);
        EXPECT_EQ(out.text(), "");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Not enough audio data for analysis");
    }
}

TEST(Analyzer, SilenceHasNoPitch) {
    test::CapturedFd out(1);
    const auto result = analyze_samples(std::vector<float>(44'100, 0.0f), 44'100);
    EXPECT_EQ(out.text(), "[Analyzer] Analyzing 1.0s of audio at 44100 Hz\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No pitched content detected");
}

TEST(Analyzer, TunedRecordings) {
    const double a432 = 432.0;
    // Equal-tempered steps from 432 Hz: -9, -5 and -2 semitones give C, E and G; -12, -8 and -5
    // give A, C sharp and E an octave lower.
    auto at432 = [&](int semitones) { return a432 * std::exp2(semitones / 12.0); };
    struct Case {
        const char* name;
        std::vector<double> hz;
        double rate;
        double kammerton_hz;
        double tolerance_hz;
        const char* nearest;
    };
    // 415 Hz lies 101.27 cents below 440 and only the part within a semitone counts, so 440 ·
    // 2^(-1.27/1200) ≈ 439.68 Hz; 659.2551 Hz is seven semitones above 440 and reads as 440
    // exactly.
    const Case cases[] = {
        {"A 440", {440.0}, 44'100, 440.0, 0.05, "ISO Standard (440 Hz)"},
        {"A 432", {432.0}, 44'100, 432.0, 0.05, "Verdi-Stimmung (432 Hz)"},
        // A semitone and 1.27 cents below 440: read modulo the semitone.
        {"A 415", {415.0}, 44'100, 439.68, 0.05, "ISO Standard (440 Hz)"},
        {"A 432 at 48 kHz", {432.0}, 48'000, 432.0, 0.05, "Verdi-Stimmung (432 Hz)"},
        {"E 659.26 (440 grid)", {659.2551}, 44'100, 440.0, 0.05, "ISO Standard (440 Hz)"},
        {"C major triad at 432",
         {at432(-9), at432(-5), at432(-2)},
         44'100,
         432.0,
         1.5,
         "Verdi-Stimmung (432 Hz)"},
        {"A major triad at 432",
         {at432(-12), at432(-8), at432(-5)},
         44'100,
         432.0,
         1.5,
         "Verdi-Stimmung (432 Hz)"},
    };
    for (const auto& c : cases) {
        // Every case is two seconds long (2 · rate samples); the triads get a wider tolerance of
        // 1.5 Hz.
        const auto result = analyze_samples(tones(c.hz, c.rate, 2 * c.rate), c.rate);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        EXPECT_NEAR(result->kammerton_hz, c.kammerton_hz, c.tolerance_hz) << c.name;
        EXPECT_EQ(result->nearest_tuning, c.nearest) << c.name;
        EXPECT_GT(result->confidence, 0.95) << c.name;
        // kammerton_hz and offset_cents must agree exactly through 440 · 2^(cents / 1200).
        EXPECT_DOUBLE_EQ(result->kammerton_hz, 440.0 * std::exp2(result->offset_cents / 1200.0));
    }
    const auto verdi = analyze_samples(tone(432.0, 44'100, 88'200), 44'100);
    // 1200 · log2(432 / 440) ≈ -31.77 cents.
    EXPECT_NEAR(verdi->offset_cents, -31.77, 0.1);
}

TEST(Analyzer, PrintsBothLines) {
    test::CapturedFd out(1);
    const auto result = analyze_samples(tone(440.0, 44'100, 88'200), 44'100);
    ASSERT_TRUE(result.has_value());
    // 88,200 samples at 44.1 kHz are 2.0 s and (88,200 - 4096) / 2048 + 1 = 42 frames, every one
    // of which yields a pitch here; the offset is printed with one decimal.
    EXPECT_EQ(out.text(),
              "[Analyzer] Analyzing 2.0s of audio at 44100 Hz\n"
              "[Analyzer] Kammerton: 440.0 Hz (+0.1 cents from 440), confidence: 100%, 42 "
              "pitches, nearest: ISO Standard (440 Hz)\n");
}

// At 192 kHz the searched lags run from 48 to 2047, against 11 to 882 at 44.1 kHz, so low notes
// that 44.1 kHz still holds drop out.
TEST(Analyzer, LagBoundsAt192k) {
    const double rate = 192'000;
    const std::size_t n = 96'000;
    // 110 Hz (lag 1745) and 3951 Hz (lag 48.6) lie inside the bounds.
    for (double hz : {110.0, 3951.066}) {
        const auto result = analyze_samples(tone(hz, rate, n), rate);
        ASSERT_TRUE(result.has_value()) << hz;
        EXPECT_NEAR(result->kammerton_hz, 440.0, 0.05) << hz;
    }
    // 92.5 Hz (lag 2076): the dip is cut off at lag 2047, which is not refined, so every frame
    // reads 192000 / 2047 Hz.
    const auto low = analyze_samples(tone(92.4986, rate, n), rate);
    ASSERT_TRUE(low.has_value());
    // Every frame lands on the same unrefined lag, so the median is that single deviation and the
    // spread is zero, which gives confidence 1.
    EXPECT_DOUBLE_EQ(low->offset_cents, *yin::deviation_cents(rate / 2047.0));
    EXPECT_EQ(low->confidence, 1.0);
    // 61.7 Hz is found at 44.1 kHz (lag 714) but lies far beyond lag 2047 at 192 kHz.
    EXPECT_TRUE(analyze_samples(tone(61.7354, 44'100, 44'100), 44'100).has_value());
    // 192,000 / 61.7354 ≈ 3110, far past the cap.
    const auto none = analyze_samples(tone(61.7354, rate, n), rate);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "No pitched content detected");
}

TEST(Analyzer, ResultDoesNotDependOnTheThreadCount) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    auto x = tones({432.0, 648.0, 1000.0}, 44'100, 3 * 44'100);
    for (auto& v : x)
        v += noise(rng);
    // The fixed seed keeps the noise reproducible; the third argument is the thread count, and 0,
    // 1000 (more threads than the 63 frames of three seconds) and every other count must match the
    // single-thread result bit for bit, hence EXPECT_EQ rather than a tolerance.
    const auto reference = analyze_samples(x, 44'100, 1);
    ASSERT_TRUE(reference.has_value());
    for (unsigned threads : {0u, 2u, 3u, 16u, 1000u}) {
        const auto result = analyze_samples(x, 44'100, threads);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->kammerton_hz, reference->kammerton_hz) << threads;
        EXPECT_EQ(result->offset_cents, reference->offset_cents) << threads;
        EXPECT_EQ(result->confidence, reference->confidence) << threads;
        EXPECT_EQ(result->n_pitches, reference->n_pitches) << threads;
    }
}

// Expected values take the sorted deviations at indices n/2 (median), n/4 (Q1) and 3n/4 (Q3), with
// confidence 1 - (Q3 - Q1) / 50 clamped at 0: for {-10, 10}, index 1 gives median 10, Q1 = -10 and
// Q3 = 10, so 1 - 20/50 = 0.6.
TEST(Analyzer, SummaryTakesMedianAndQuartilesByIndex) {
    struct Case {
        std::vector<double> deviations;
        double median;
        double confidence;
    };
    const Case cases[] = {
        {{-10.0, 10.0}, 10.0, 0.6},  // even count: the upper middle value
        {{10.0, -10.0}, 10.0, 0.6},
        {{5.0}, 5.0, 1.0},
        {{3.0, 1.0, 5.0, 2.0, 4.0}, 3.0, 1.0 - 2.0 / 50.0},        // Q1 = 2, Q3 = 4
        {{-40.0, 40.0, -40.0, 40.0}, 40.0, 0.0},                   // IQR 80: confidence clamps at 0
        {{-20.0, -10.0, 0.0, 30.0}, 0.0, 0.2},                     // Q1 = -10 (index 1), Q3 = 30
        {{-1.0, -1.0, -1.0, 44.0, 44.0, -44.0, -1.0}, -1.0, 0.1},  // Q1 = -1 (1), Q3 = 44 (5)
    };
    for (const auto& c : cases) {
        const auto r = summarize(c.deviations);
        EXPECT_EQ(r.offset_cents, c.median);
        EXPECT_NEAR(r.confidence, c.confidence, 1e-12);
        EXPECT_EQ(r.n_pitches, c.deviations.size());
        // kammerton_hz is derived from the median in cents, so it can be compared exactly.
        EXPECT_EQ(r.kammerton_hz, 440.0 * std::exp2(c.median / 1200.0));
    }
}

// A frequency at the exact midpoint of two rows (429.35, 421.85, 437.5, 440.5) takes the lower,
// earlier row, and anything past either end takes the end row.
TEST(Analyzer, NearestTuningTakesTheEarlierRowOnTies) {
    struct Case {
        double hz;
        const char* label;
    };
    const Case cases[] = {
        {429.35, "Orvenna (428.7 Hz)"},  // halfway between 428.7 and 430
        {429.34, "Orvenna (428.7 Hz)"},
        {429.36, "Klassisch-romantisch (430 Hz)"},
        {428.7104, "Orvenna (428.7 Hz)"},
        {431.0, "Klassisch-romantisch (430 Hz)"},
        {433.5, "Verdi-Stimmung (432 Hz)"},
        {437.5, "Französisch historisch (435 Hz)"},
        {437.6, "ISO Standard (440 Hz)"},
        {440.5, "ISO Standard (440 Hz)"},
        {441.5, "Orchester-hoch (441 Hz)"},
        {442.5, "Europäisch hoch (442 Hz)"},
        {443.5, "Berliner Philharmoniker (443 Hz)"},
        {451.5869, "Brillant (444 Hz)"},
        {421.85, "Barock (415 Hz)"},
        {300.0, "Barock (415 Hz)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nearest_tuning(c.hz), c.label) << c.hz;
}

// Keys come out in the struct's field order rather than sorted, and whole doubles keep a trailing
// .0.
TEST(Analyzer, JsonKeepsKeyOrder) {
    const KammertonResult result{440.0, 0.0, 1.0, 42, "Französisch historisch (435 Hz)"};
    EXPECT_EQ(to_json(result).dump(),
              R"j({"kammerton_hz":440.0,"offset_cents":0.0,"confidence":1.0,"n_pitches":42,)j"
              R"j("nearest_tuning":"Französisch historisch (435 Hz)"})j");
    const KammertonResult odd{432.0204, -31.685, 0.995, 7, "Verdi-Stimmung (432 Hz)"};
    EXPECT_EQ(to_json(odd).dump(),
              R"j({"kammerton_hz":432.0204,"offset_cents":-31.685,"confidence":0.995,)j"
              R"j("n_pitches":7,"nearest_tuning":"Verdi-Stimmung (432 Hz)"})j");
}

}  // namespace
}  // namespace velutone::pitch
