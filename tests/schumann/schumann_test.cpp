/*
 * Tests the Schumann click generator and its drifting rate. SchumannDrift gives a rate around 7.83
 * Hz from four parts: a seasonal term by day of year, slow sines over elapsed time, and a smoothed
 * random offset whose target and change interval are redrawn. SchumannGenerator advances a drift
 * by the frame time, adds a decaying click of alternating sign to every channel once per period,
 * and publishes the current rate. An enabled flag shared by the whole process, changed only
 * through toggle, decides whether processing touches anything, so each test sets it and switches
 * it off at the end. quiet_drift removes the random parts so that expected values can be worked
 * out by hand.
 */
#include "schumann.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/process.hpp"

namespace velutone::schumann {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

// toggle flips the shared flag, so it is called only when the state differs from the one wanted.
void set_enabled(bool on) {
    if (is_enabled() != on)
        toggle();
}

// A drift with no random walk and no redraw for the length of a test.
SchumannDrift quiet_drift(std::uint16_t day) {
    SchumannDrift drift(day);
    // With a zero target the smoothed offset, which starts at zero, stays there. An interval of
    // 1e12 s means no redraw within any test.
    drift.target_offset = 0.0;
    drift.change_interval_s = 1e12;
    return drift;
}

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// First: a fresh process has not mixed any clicks yet (ctest runs every test in its own process).
TEST(SchumannCommands, RateIsZeroUntilAudioIsProcessedThenKept) {
    set_enabled(true);
    // Enabled but with no frame processed yet, the reported rate is 0.
    EXPECT_EQ(*get_schumann_hz(), nlohmann::ordered_json(0.0));
    SchumannGenerator generator(48'000, 2, quiet_drift(0));
    std::vector<std::int32_t> chunk(2 * 512, 0);
    generator.process(chunk);
    const double rate = get_current_hz();
    // 7.8102 is the day-0 rate at t ≈ 0, worked out in the season test below.
    EXPECT_NEAR(rate, 7.8102, 1e-3);
    set_enabled(false);
    // Once disabled, the last rate is still the one reported.
    EXPECT_EQ(*get_schumann_hz(), nlohmann::ordered_json(rate));
}

TEST(SchumannCommands, ToggleAnswersTheNewStateAndPrintsIt) {
    set_enabled(false);
    test::CapturedFd out(1);
    const auto first = toggle_schumann();
    const auto second = toggle_schumann();
    // Each toggle prints its new state and answers it as a JSON boolean.
    EXPECT_EQ(out.text(), "[Schumann] ON — 7.83 Hz\n[Schumann] OFF\n");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->dump(), "true");
    EXPECT_EQ(second->dump(), "false");
    EXPECT_FALSE(is_enabled());
}

TEST(SchumannDrift, StartValues) {
    for (int i = 0; i < 200; ++i) {
        // 200 constructions sample the random start draws: target in [-0.03, 0.03), interval in
        // [300, 500).
        const SchumannDrift drift(17);
        EXPECT_EQ(drift.base_hz, 7.83);
        EXPECT_EQ(drift.elapsed_s, 0.0);
        EXPECT_EQ(drift.smoothed_offset, 0.0);
        EXPECT_GE(drift.target_offset, -0.03);
        EXPECT_LT(drift.target_offset, 0.03);
        EXPECT_GE(drift.change_interval_s, 300.0);
        EXPECT_LT(drift.change_interval_s, 500.0);
        EXPECT_EQ(drift.day_of_year, 17);
    }
}

// Seasonal term 0.06 sin(2 pi day / 365 - pi / 3) plus 7.83 plus 0.05 sin(0.7) at t = 0; values
// worked out by hand.
TEST(SchumannDrift, RateAtTimeZeroFollowsTheSeason) {
    struct Case {
        std::uint16_t day;
        double seasonal;
    };
    // For example, day 152 gives 2π·152/365 − π/3 ≈ 1.5694 ≈ π/2, so the seasonal term is nearly
    // its 0.06 peak. Day 0 gives 0.06·sin(−π/3) ≈ −0.05196. 0.05·sin(0.7) ≈ 0.03221 is added in
    // every case.
    for (const auto c : {Case{0, -0.0519615242}, Case{61, 0.0001721418}, Case{152, 0.0599999383},
                         Case{300, -0.0496779897}}) {
        SchumannDrift drift = quiet_drift(c.day);
        EXPECT_NEAR(drift.tick(0.0), 7.83 + c.seasonal + 0.0322108844, 1e-9) << c.day;
    }
    SchumannDrift day0 = quiet_drift(0);
    // 7.83 − 0.05196 + 0.03221 ≈ 7.8102, the day-0 rate the command tests expect.
    EXPECT_NEAR(day0.tick(0.0), 7.810, 5e-4);
}

TEST(SchumannDrift, SlowSinesAndSmoothing) {
    SchumannDrift drift = quiet_drift(0);
    // t = 5400 s: the 6 h sine is at its peak, the 2.3 h sine at 2 pi 5400 / 8280 + 0.7.
    EXPECT_NEAR(drift.tick(5'400.0), 7.8282204406, 1e-9);
    EXPECT_EQ(drift.elapsed_s, 5'400.0);

    SchumannDrift walk = quiet_drift(0);
    walk.target_offset = 0.03;
    // The same drift with a zero target. Subtracting it leaves only the smoothed offset, and 0.03
    // × (1 − e⁻¹) ≈ 0.0189636.
    const double before = quiet_drift(0).tick(90.0);
    // One time constant (90 s) brings the offset to 1 - 1/e of the target.
    EXPECT_NEAR(walk.tick(90.0) - before, 0.0189636168, 1e-9);
    EXPECT_NEAR(walk.smoothed_offset, 0.0189636168, 1e-9);
}

TEST(SchumannDrift, RedrawsTargetAndIntervalWhenTheIntervalIsUp) {
    std::vector<double> targets;
    for (int i = 0; i < 200; ++i) {
        SchumannDrift drift(0);
        // Half a second before the interval ends: a 0.25 s tick does not reach it, and the next
        // 0.5 s tick does.
        drift.since_change_s = drift.change_interval_s - 0.5;
        const double old_interval = drift.change_interval_s;
        const double old_target = drift.target_offset;
        drift.tick(0.25);  // not yet
        EXPECT_GT(drift.since_change_s, 0.0);
        EXPECT_EQ(drift.change_interval_s, old_interval);
        EXPECT_EQ(drift.target_offset, old_target);
        drift.tick(0.5);  // passes the interval: a new target and interval
        EXPECT_EQ(drift.since_change_s, 0.0);
        // A redrawn interval comes from [180, 420), not the start range [300, 500).
        EXPECT_GE(drift.change_interval_s, 180.0);
        EXPECT_LT(drift.change_interval_s, 420.0);
        EXPECT_NE(drift.change_interval_s, old_interval);
        EXPECT_GE(drift.target_offset, -0.03);
        EXPECT_LT(drift.target_offset, 0.03);
        targets.push_back(drift.target_offset);
    }
    // Over 200 draws both ends of the ±0.03 range show up, so the targets spread across it rather
    // than clustering.
    std::sort(targets.begin(), targets.end());
    EXPECT_LT(targets.front(), -0.02);
    EXPECT_GT(targets.back(), 0.02);
}

TEST(SchumannDrift, StaysWithinItsRangeOverDays) {
    for (std::uint16_t day : {0, 100, 152, 200, 365}) {
        SchumannDrift drift(day);
        for (int step = 0; step < 20'000; ++step) {
            // 20000 ticks of 10 s, about 2.3 days, at several seasons. The rate must stay within
            // 0.24 Hz of 7.83.
            const double rate = drift.tick(10.0);
            ASSERT_GE(rate, 7.83 - 0.24);
            ASSERT_LE(rate, 7.83 + 0.24);
        }
    }
}

TEST(Schumann, UniformDrawsUseFiftyThreeBits) {
    bool low_bits_seen = false;
    for (int i = 0; i < 1000; ++i) {
        const double r = uniform01();
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
        // Scaling by 2^53 must give an integer, so a draw has at most 53 fractional bits. A scaled
        // value that is not a multiple of 2^21 shows bits below the top 32 are filled.
        const double scaled = r * 0x1.0p53;
        ASSERT_EQ(scaled, std::floor(scaled));
        if (std::fmod(scaled, 0x1.0p21) != 0.0)
            low_bits_seen = true;
    }
    EXPECT_TRUE(low_bits_seen);  // more than 32 random bits
}

TEST(Schumann, DayOfYearFromTheClock) {
    struct Case {
        sys_seconds now;
        std::uint16_t day;
    };
    // Days count from 0, and the time of day does not matter. 2028 is a leap year, so 31 December
    // is 365 and 1 March is 60. 2100 is not a leap year (59), while 2000 is (60).
    const Case cases[] = {
        {sys_days{2026y / January / 1}, 0},
        {sys_days{2026y / January / 1} + 23h + 59min + 59s, 0},
        {sys_days{2026y / December / 31} + 12h, 364},
        {sys_days{2028y / December / 31}, 365},
        {sys_days{2028y / March / 1}, 60},
        {sys_days{2100y / March / 1}, 59},
        {sys_days{2000y / March / 1}, 60},
        {sys_days{1970y / January / 1}, 0},
        {sys_days{1969y / July / 20}, 0},  // before 1970: counts as 1970-01-01
    };
    for (const auto& c : cases)
        EXPECT_EQ(day_of_year(c.now), c.day) << c.now.time_since_epoch().count();
}

TEST(SchumannGenerator, ClickLengthIsThreeMilliseconds) {
    // 3 ms of frames: 48000 × 0.003 = 144, 44100 × 0.003 = 132.3 cut to 132, and 192000 × 0.003 =
    // 576.
    EXPECT_EQ(SchumannGenerator(48'000, 2).click_len, 144u);
    EXPECT_EQ(SchumannGenerator(44'100, 2).click_len, 132u);
    EXPECT_EQ(SchumannGenerator(192'000, 2).click_len, 576u);
}

// Index of the first frame whose left sample is not 0, or npos.
std::size_t first_click(const std::vector<std::int32_t>& interleaved) {
    // Steps over interleaved stereo, so only left samples are looked at.
    for (std::size_t i = 0; i < interleaved.size(); i += 2)
        if (interleaved[i] != 0)
            return i / 2;
    return std::string::npos;
}

TEST(SchumannGenerator, ClickShapeAt48k) {
    set_enabled(true);
    SchumannGenerator generator(48'000, 2, quiet_drift(0));
    std::vector<std::int32_t> audio(2 * 48'000, 0);
    generator.process(audio);
    const std::size_t start = first_click(audio);
    ASSERT_NE(start, std::string::npos);
    // Frame j of the click is peak × e^(−5j/144), with odd frames scaled by −0.7, truncated toward
    // zero.
    EXPECT_EQ(audio[2 * start], 168'288'472);
    EXPECT_EQ(audio[2 * start + 2], -113'781'784);  // -0.7 e^(-5/144) of the first
    EXPECT_NEAR(audio[2 * start + 2], -0.7 * 0.966 * 168'288'472, 0.001 * 168'288'472);
    for (std::size_t j = 0; j < 144; ++j) {
        const double expected =
            std::trunc(std::exp(-5.0 * j / 144.0) * 168288472.72174737 * (j % 2 == 0 ? 1.0 : -0.7));
        ASSERT_EQ(audio[2 * (start + j)], expected) << j;
        // Both channels carry the same click sample.
        ASSERT_EQ(audio[2 * (start + j) + 1], audio[2 * (start + j)]) << j;
    }
    // After its 144 frames, the click leaves silence until the next one.
    for (std::size_t i = start + 144; i < start + 5'000; ++i)
        ASSERT_EQ(audio[2 * i], 0) << i;
    // About 7.81 clicks per second.
    std::size_t clicks = 0;
    for (std::size_t i = 0; i < 48'000; ++i)
        if (audio[2 * i] == 168'288'472)
            ++clicks;
    // At about 7.81 Hz, with the first click one period (about 6146 frames) in, seven click starts
    // fit in 48000 frames (7 × 6146 = 43022), but an eighth would not (49168).
    EXPECT_EQ(clicks, 7u);
    set_enabled(false);
}

TEST(SchumannGenerator, FirstClickOneFullPeriodAfterStart) {
    set_enabled(true);
    const SchumannDrift drift = quiet_drift(0);
    SchumannGenerator generator(48'000, 2, drift);
    // Feed in small chunks: the phase carries over between chunks.
    std::vector<std::int32_t> audio(2 * 10'000, 0);
    // 333-frame chunks, the last one 10 frames (10000 = 30 × 333 + 10).
    for (std::size_t at = 0; at < audio.size(); at += 2 * 333)
        generator.process(
            std::span(audio).subspan(at, std::min<std::size_t>(2 * 333, audio.size() - at)));
    // The click begins at the first frame whose accumulated time reaches one period.
    SchumannDrift reference = drift;
    // Reference: tick a copy of the drift once per frame and add up the frame time. The frame
    // where that total first reaches the current period 1/rate is where the click must start.
    double phase = 0.0;
    std::size_t expected = 0;
    for (;; ++expected) {
        const double rate = reference.tick(1.0 / 48'000);
        phase += 1.0 / 48'000;
        if (phase >= 1.0 / rate)
            break;
    }
    EXPECT_EQ(first_click(audio), expected);
    // 48000 / 7.8102 ≈ 6146 frames.
    EXPECT_NEAR(static_cast<double>(expected), 48'000 / 7.8102, 2.0);
    set_enabled(false);
}

TEST(SchumannGenerator, SaturatesNearFullScale) {
    set_enabled(true);
    SchumannGenerator generator(48'000, 2, quiet_drift(0));
    std::vector<std::int32_t> silence(2 * 8'000, 0);
    // A copy with identical state, run over silence, shows where the click falls and what it adds
    // to each sample.
    SchumannGenerator probe = generator;
    probe.process(silence);
    const std::size_t start = first_click(silence);
    ASSERT_NE(start, std::string::npos);

    std::vector<std::int32_t> loud(2 * 8'000);
    for (std::size_t i = 0; i < loud.size() / 2; ++i) {
        // Left alternates near max and near min, aligned so the click's positive first sample
        // meets a high sample and its −0.7 second sample meets a low one. Right holds −1000.
        loud[2 * i] = (i % 2 == 0) == (start % 2 == 0) ? kMax - 1000 : kMin + 1000;
        loud[2 * i + 1] = -1000;
    }
    const auto before = loud;
    generator.process(loud);
    EXPECT_EQ(loud[2 * start], kMax);                    // positive click on a high sample
    EXPECT_EQ(loud[2 * start + 2], kMin);                // negative click on a low sample
    EXPECT_EQ(loud[2 * start + 1], 168'288'472 - 1000);  // the other channel does not saturate
    // Every sample must equal the input plus the click, summed in 64 bits and clamped to the int32
    // range.
    for (std::size_t i = 0; i < loud.size(); ++i)
        ASSERT_EQ(static_cast<std::int64_t>(loud[i]),
                  std::clamp<std::int64_t>(std::int64_t{before[i]} + silence[i], kMin, kMax))
            << i;
    set_enabled(false);
}

TEST(SchumannGenerator, SwitchedOffLeavesEverythingUntouched) {
    set_enabled(true);
    SchumannGenerator generator(48'000, 2, quiet_drift(0));
    std::vector<std::int32_t> warmup(2 * 100, 0);
    generator.process(warmup);
    // Records the rate, elapsed time and phase after a short warm-up, to compare against once
    // disabled.
    const double rate = get_current_hz();
    const double elapsed = generator.drift.elapsed_s;
    const double phase = generator.phase_s;

    set_enabled(false);
    std::vector<std::int32_t> audio(2 * 20'000);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<std::int32_t>(i * 7919);
    const auto before = audio;
    generator.process(audio);
    // While disabled, the audio, the published rate, the elapsed time and the phase are all left
    // as they were.
    EXPECT_EQ(audio, before);
    EXPECT_EQ(get_current_hz(), rate);
    EXPECT_EQ(generator.drift.elapsed_s, elapsed);
    EXPECT_EQ(generator.phase_s, phase);

    // Back on, it resumes where it stopped.
    set_enabled(true);
    std::vector<std::int32_t> more(2 * 10, 0);
    generator.process(more);
    // Enabled again, 10 frames move the elapsed time on by 10/48000 from where it stopped.
    EXPECT_DOUBLE_EQ(generator.drift.elapsed_s, elapsed + 10.0 / 48'000);
    set_enabled(false);
}

TEST(SchumannGenerator, SliceShorterThanAFrameIsIgnored) {
    set_enabled(true);
    SchumannGenerator generator(48'000, 2, quiet_drift(0));
    // One sample is less than a stereo frame, and an empty span has none: neither changes anything
    // or advances time.
    std::vector<std::int32_t> one{42};
    generator.process(one);
    generator.process(std::span<std::int32_t>{});
    EXPECT_EQ(one[0], 42);
    EXPECT_EQ(generator.drift.elapsed_s, 0.0);
    EXPECT_EQ(generator.phase_s, 0.0);
    // A trailing half frame is left alone and not counted.
    std::vector<std::int32_t> odd(7, 0);
    // 7 samples make 3 whole frames plus one sample, so time advances by three frames only.
    generator.process(odd);
    EXPECT_DOUBLE_EQ(generator.drift.elapsed_s, 3.0 / 48'000);
    set_enabled(false);
}

}  // namespace
}  // namespace velutone::schumann
