// The retune chain's order for hi-res sources and its switch from one source format to another.
#include "playback/retune_chain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "support/events.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"

namespace velutone::playback {
namespace {

// `seconds` of a sine at half of full scale, starting at `phase` cycles.
std::vector<std::int32_t> sine(double hz, std::uint32_t rate, double seconds, std::size_t channels,
                               double phase = 0.0) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int32_t> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2.0 * std::numbers::pi * (phase + hz * double(i) / rate));
        for (std::size_t c = 0; c < channels; ++c)
            out[i * channels + c] = static_cast<std::int32_t>(v * 2147483648.0);
    }
    return out;
}

// Feeds `in` to the chain in packets of 4096 frames; appends what comes out to `out`.
void feed(RetuneChain& chain, const std::vector<std::int32_t>& in, std::size_t channels,
          std::vector<std::int32_t>& out) {
    const std::size_t step = 4096 * channels;
    for (std::size_t at = 0; at < in.size(); at += step) {
        const auto part = chain.process(std::span(in).subspan(at, std::min(step, in.size() - at)));
        out.insert(out.end(), part.begin(), part.end());
    }
}

void append(std::vector<std::int32_t>& out, const std::vector<std::vector<std::int32_t>>& pieces) {
    for (const auto& p : pieces)
        out.insert(out.end(), p.begin(), p.end());
}

std::vector<float> left_of(const std::vector<std::int32_t>& stereo) {
    std::vector<float> left;
    for (std::size_t i = 0; i < stereo.size(); i += 2)
        left.push_back(static_cast<float>(stereo[i] / 2147483648.0));
    return left;
}

std::size_t longest_quiet(const std::vector<float>& x, float level) {
    std::size_t longest = 0, run = 0;
    for (float v : x) {
        run = std::fabs(v) < level ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

const double kCents440To432 = 1200.0 * std::log2(432.0 / 440.0);

TEST(RetuneChain, AHiResSourceIsConvertedFirstThenShiftedAtTheOutputRate) {
    for (const std::uint32_t rate : {352800u, 384000u}) {
        SCOPED_TRACE(rate);
        test::CapturedFd out(1);
        RetuneChain chain({2, rate, 48000, kCents440To432}, "[Test]");
        EXPECT_TRUE(chain.converts_first());
        std::vector<std::int32_t> played;
        feed(chain, sine(440.0, rate, 2.0, 2), 2, played);
        append(played, chain.flush());
        const std::string lines = out.text();
        EXPECT_NE(lines.find("@ 48000 Hz, 2 ch\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find(fmt::format("[Test] Sinc resampler: {}→48000 Hz", rate)),
                  std::string::npos)
            << lines;
        const auto left = left_of(played);
        EXPECT_NEAR(static_cast<double>(left.size()), 96000.0, 96000.0 * 0.02);
        ASSERT_GT(left.size(), 72000u);
        const auto middle = std::span<const float>(left).subspan(24000, 48000);
        EXPECT_NEAR(test::spectral_peak_hz(middle, 48000), 432.0, 0.3);
    }
}

TEST(RetuneChain, SourcesTheShifterTakesAreShiftedFirst) {
    for (const std::uint32_t rate : {44100u, 96000u, 192000u}) {
        SCOPED_TRACE(rate);
        test::CapturedFd out(1);
        RetuneChain chain({2, rate, 48000, kCents440To432}, "[Test]");
        EXPECT_FALSE(chain.converts_first());
        EXPECT_NE(out.text().find(fmt::format("@ {} Hz, 2 ch\n", rate)), std::string::npos);
    }
}

// A 500 Hz tone that goes on, phase for phase, from a 44.1 kHz stereo link into a 48 kHz mono
// one: the chain hands over without losing or adding time and without a quiet stretch.
TEST(RetuneChain, SwitchingTheSourceFormatLeavesNoGap) {
    struct Case {
        const char* name;
        double cents;
        double frames_tolerance;
    };
    for (const Case& c : {Case{"unshifted", 0.0, 2.0}, Case{"shifted", kCents440To432, 960.0}}) {
        SCOPED_TRACE(c.name);
        test::CapturedFd out(1);
        RetuneChain chain({2, 44100, 48000, c.cents}, "[Test]");
        std::vector<std::int32_t> played;
        feed(chain, sine(500.0, 44100, 1.0, 2), 2, played);
        const auto handed = chain.switch_source(1, 48000);
        EXPECT_FALSE(handed.empty());
        append(played, handed);
        EXPECT_FALSE(chain.converts());
        feed(chain, sine(500.0, 48000, 1.0, 1, 500.0), 1, played);
        append(played, chain.flush());
        const std::string lines = out.text();
        EXPECT_EQ(test::occurrences(lines, "[Test] Sinc resampler: 44100→48000 Hz"), 1) << lines;
        EXPECT_EQ(test::occurrences(lines, "[PitchShifter]"), 2) << lines;

        const auto left = left_of(played);
        EXPECT_NEAR(static_cast<double>(left.size()), 96000.0, c.frames_tolerance);
        // Clear of the very start and end, where a shifter fades in and out.
        ASSERT_GT(left.size(), 90000u);
        const std::vector<float> inner(left.begin() + 4800, left.end() - 4800);
        EXPECT_LT(longest_quiet(inner, 0.02f), 24u);  // half a millisecond
    }
}

}  // namespace
}  // namespace velutone::playback
