/*
 * Checks PitchShifter, which shifts interleaved 32-bit integer samples by a number of cents
 * through SoundTouch. process returns whatever output is ready at once, flush returns the
 * held-back tail, and drain_received returns ready output without feeding more. Shifts under a
 * tenth of a cent, or ones SoundTouch cannot take, leave the shifter passing input through
 * unchanged; a working shift is checked for the new pitch, the kept length, whole frames and
 * saturation at full scale. Construction prints one diagnostic line, even at 0 cents.
 */
#include "pitch/shifter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "support/process.hpp"
#include "support/signal.hpp"

namespace velutone::pitch {
namespace {

// Half of full scale, 0.5 · 2^31, leaves room above the peaks; every channel of a frame gets the
// same value.
std::vector<std::int32_t> sine(double hz, double rate, std::size_t frames, std::size_t channels) {
    std::vector<std::int32_t> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate);
        for (std::size_t c = 0; c < channels; ++c) {
            out[i * channels + c] = static_cast<std::int32_t>(v * 2147483648.0);
        }
    }
    return out;
}

// Feeds `in` in packet-sized calls, then flushes; answers everything that came out.
std::vector<std::int32_t> shift_all(PitchShifter& s, const std::vector<std::int32_t>& in,
                                    std::size_t channels, std::size_t packet_frames = 1152) {
    std::vector<std::int32_t> out;
    // The last packet carries what is left: 132,300 frames give 114 packets of 1152 and one of
    // 972.
    for (std::size_t pos = 0; pos < in.size(); pos += packet_frames * channels) {
        const std::size_t n = std::min(packet_frames * channels, in.size() - pos);
        auto part = s.process(std::span(in).subspan(pos, n));
        // Each call must return whole frames.
        EXPECT_EQ(part.size() % channels, 0u);
        out.insert(out.end(), part.begin(), part.end());
    }
    auto tail = s.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<float> channel_f(const std::vector<std::int32_t>& s, std::size_t channels,
                             std::size_t index, std::size_t from, std::size_t count) {
    std::vector<float> out;
    for (std::size_t i = from; i < from + count; ++i) {
        // Dividing by 2^31 maps back to [-1, 1); the caller keeps from + count within the output's
        // frames.
        out.push_back(s[i * channels + index] / 2147483648.0f);
    }
    return out;
}

struct ShiftCase {
    double cents;
    std::size_t channels;
    std::uint32_t rate;
    double expected_hz;
    double tolerance_hz;
};

// GoogleTest calls this to name each parameter in failure messages.
void PrintTo(const ShiftCase& c, std::ostream* os) {
    *os << c.cents << " cents, " << c.channels << " ch at " << c.rate << " Hz";
}

class Shifting : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(Shifting, MovesTheToneAndKeepsTheLength) {
    const ShiftCase& c = GetParam();
    PitchShifter s(c.channels, c.rate, c.cents);
    const std::size_t frames = c.rate * 3;
    const auto out = shift_all(s, sine(440.0, c.rate, frames, c.channels), c.channels);
    const std::size_t out_frames = out.size() / c.channels;
    // SoundTouch's flush may add a short tail of the silence it feeds.
    EXPECT_GE(out_frames, frames - c.rate / 20);
    // At 44.1 kHz the output may be up to 2205 frames short or 8820 frames long.
    EXPECT_LE(out_frames, frames + c.rate / 5);
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
        // Frames from 0.5 s to 2.5 s skip the start-up latency and the flushed tail before the
        // spectral peak is measured.
        const auto mid = channel_f(out, c.channels, ch, c.rate / 2, c.rate * 2);
        EXPECT_NEAR(test::spectral_peak_hz(mid, c.rate), c.expected_hz, c.tolerance_hz)
            << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Cents, Shifting,
                         ::testing::Values(ShiftCase{100.0, 2, 44100, 466.16, 0.5},
                                           ShiftCase{-31.77, 2, 44100, 432.0, 0.3},
                                           ShiftCase{-31.77, 1, 48000, 432.0, 0.3},
                                           ShiftCase{33.4, 6, 96000, 448.57, 0.5}));

TEST(PitchShifter, BypassesUnderATenthOfACent) {
    const auto in = sine(440.0, 44100, 5000, 2);
    // The bypass holds for magnitudes below 0.1: 0.0999 still passes through, while ±0.1 below
    // already shift.
    for (double cents : {0.0, 0.05, -0.09, 0.0999}) {
        PitchShifter s(2, 44100, cents);
        EXPECT_TRUE(s.passes_through()) << cents;
        EXPECT_EQ(s.process(in), in) << cents;
        EXPECT_TRUE(s.process({}).empty());
        EXPECT_TRUE(s.flush().empty()) << cents;
    }
    for (double cents : {0.1, -0.1, 1.0}) {
        PitchShifter s(2, 44100, cents);
        EXPECT_FALSE(s.passes_through()) << cents;
        // SoundTouch holds the first samples back.
        EXPECT_NE(s.process(in), in) << cents;
    }
}

TEST(PitchShifter, DiagnosticLine) {
    struct Case {
        double cents;
        std::size_t channels;
        std::uint32_t rate;
        const char* line;
    };
    // The ratio is 2^(cents / 1200) with six decimals and the cents carry an explicit sign with
    // one decimal, so -31.77 prints as -31.8 and 0.0 as +0.0.
    const Case cases[] = {
        {100.0, 2, 44100,
         "[PitchShifter] SoundTouch: +100.0 cents (ratio 1.059463) @ 44100 Hz, 2 ch\n"},
        {-100.0, 1, 48000,
         "[PitchShifter] SoundTouch: -100.0 cents (ratio 0.943874) @ 48000 Hz, 1 ch\n"},
        {33.4, 2, 44100,
         "[PitchShifter] SoundTouch: +33.4 cents (ratio 1.019480) @ 44100 Hz, 2 ch\n"},
        {0.0, 2, 44100,
         "[PitchShifter] SoundTouch: +0.0 cents (ratio 1.000000) @ 44100 Hz, 2 ch\n"},
        {0.1, 2, 44100,
         "[PitchShifter] SoundTouch: +0.1 cents (ratio 1.000058) @ 44100 Hz, 2 ch\n"},
        {-31.77, 2, 96000,
         "[PitchShifter] SoundTouch: -31.8 cents (ratio 0.981816) @ 96000 Hz, 2 ch\n"},
    };
    for (const Case& c : cases) {
        test::CapturedFd out(1);
        PitchShifter s(c.channels, c.rate, c.cents);
        EXPECT_EQ(out.text(), c.line);
    }
}

TEST(PitchShifter, TakesWholeFramesOnly) {
    PitchShifter s(2, 44100, 100.0);
    EXPECT_TRUE(s.process(std::vector<std::int32_t>{5}).empty());  // less than one frame
    // Five samples: two frames go in, the fifth is dropped. Feed enough to get output and check
    // it is whole frames and as long as what went in (give or take SoundTouch's latency).
    std::size_t in_frames = 0, out_samples = 0;
    const auto block = sine(440.0, 44100, 2, 2);
    // 20,000 five-sample calls put in 40,000 frames; the output must still be whole frames and
    // within 8820 frames of that count.
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::int32_t> five(block);
        five.push_back(999);
        out_samples += s.process(five).size();
        in_frames += 2;
    }
    out_samples += s.flush().size();
    EXPECT_EQ(out_samples % 2, 0u);
    EXPECT_NEAR(double(out_samples / 2), double(in_frames), 44100 * 0.2);
}

TEST(PitchShifter, SaturatesFullScaleOvershoot) {
    PitchShifter s(1, 44100, 100.0);
    // A square wave switching every 40 samples (an 80-sample period, about 551 Hz) at the int32
    // limits; the shifted output is expected to reach exactly those limits.
    std::vector<std::int32_t> square(44100);
    for (std::size_t i = 0; i < square.size(); ++i) {
        square[i] = (i / 40) % 2 ? std::numeric_limits<std::int32_t>::min()
                                 : std::numeric_limits<std::int32_t>::max();
    }
    const auto out = shift_all(s, square, 1);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), std::numeric_limits<std::int32_t>::min());
}

// Shifts SoundTouch cannot do leave the audio unshifted instead of crashing or hanging.
TEST(PitchShifter, UnusableShiftsPassAudioThrough) {
    struct Case {
        double cents;
        std::size_t channels;
        std::uint32_t rate;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {inf, 2, 44100},           // a source concert pitch of 0
        {-inf, 2, 44100},          // a target concert pitch of 0
        {std::nan(""), 2, 44100},  // a negative concert pitch
        {12000.0, 2, 44100},       // ten octaves
        {-12000.0, 2, 44100},
        {100.0, 17, 44100},  // more channels than SoundTouch takes
        {100.0, 2, 0},       // no sample rate
    };
    for (const Case& c : cases) {
        PitchShifter s(c.channels, c.rate, c.cents);
        EXPECT_TRUE(s.passes_through()) << c.cents;
        // The input is built at 44.1 kHz even for the rate-0 case; only the channel count shapes
        // it.
        const auto in = sine(440.0, 44100, 3000, c.channels);
        EXPECT_EQ(s.process(in), in) << c.cents;
        EXPECT_TRUE(s.drain_received().empty()) << c.cents;
        EXPECT_TRUE(s.flush().empty()) << c.cents;
    }
    // The edges of the working range still shift.
    for (double cents : {4800.0, -4800.0}) {
        PitchShifter s(2, 44100, cents);
        EXPECT_FALSE(s.passes_through()) << cents;
    }
}

TEST(PitchShifter, DrainReceivedGivesWhatIsReadyWithoutFeeding) {
    PitchShifter s(2, 44100, -31.77);
    const auto in = sine(440.0, 44100, 44100, 2);
    // One second of input; process already returns what is ready, so drain_received finds nothing
    // right after it and again after flush.
    const auto first = s.process(in);
    // process already drained everything ready.
    EXPECT_TRUE(s.drain_received().empty());
    const auto tail = s.flush();
    EXPECT_FALSE(tail.empty());
    EXPECT_TRUE(s.drain_received().empty());
    // process and flush together give back about one second: 44,100 frames within 8820.
    EXPECT_NEAR(double(first.size() + tail.size()) / 2, 44100.0, 44100 * 0.2);
}

}  // namespace
}  // namespace velutone::pitch
