/*
 * Tests folding interleaved frames of any channel count down to stereo. Mono is duplicated to both
 * sides, stereo passes through in whole frames only, and zero channels give nothing. Wider layouts
 * go through the per-channel left and right gains that fold_matrix returns. The cases check which
 * side each channel reaches, and that each side's gains sum to one so full scale in cannot clip.
 * They also check that 5.1 keeps the front pair heavier than centre and surrounds and drops the
 * LFE.
 */
#include "playback/stereo_fold.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace velutone::playback {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(StereoFold, MonoAndStereo) {
    EXPECT_EQ(to_stereo(std::vector<std::int32_t>{1, -2, 3}, 1),
              (std::vector<std::int32_t>{1, 1, -2, -2, 3, 3}));
    // Five samples at two channels: the trailing half frame (5) is dropped, leaving two frames.
    EXPECT_EQ(to_stereo(std::vector<std::int32_t>{1, 2, 3, 4, 5}, 2),
              (std::vector<std::int32_t>{1, 2, 3, 4}));
    // A channel count of 0 gives an empty result whatever the input.
    EXPECT_TRUE(to_stereo(std::vector<std::int32_t>{1, 2}, 0).empty());
}

// One frame with a single channel at +1/2 full scale: where does it land?
TEST(StereoFold, EachChannelGoesToItsSide) {
    struct Case {
        std::size_t channels;
        std::size_t lit;
        bool left;
        bool right;
    };
    const Case cases[] = {
        {3, 0, true, false},  {3, 1, false, true},  {3, 2, true, true},   // FL FR FC
        {4, 2, true, false},  {4, 3, false, true},                        // quad: BL BR
        {5, 2, true, true},   {5, 3, true, false},  {5, 4, false, true},  // FL FR FC BL BR
        {6, 3, false, false},                                             // 5.1: LFE dropped
        {6, 4, true, false},  {6, 5, false, true},  {7, 4, true, true},   // 6.1: back centre
        {8, 6, true, false},  {8, 7, false, true},                        // 7.1: SL SR
        {10, 8, true, false}, {10, 9, false, true},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> frame(c.channels, 0);
        // Half of full scale and positive, so a side whose output is above zero is a side this
        // channel reaches.
        frame[c.lit] = 1 << 30;
        const auto out = to_stereo(frame, c.channels);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0] > 0, c.left) << c.channels << " ch, channel " << c.lit;
        EXPECT_EQ(out[1] > 0, c.right) << c.channels << " ch, channel " << c.lit;
        if (c.left && c.right) {
            // A channel reaching both sides, such as a centre, must land equally on each.
            EXPECT_EQ(out[0], out[1]) << c.channels << " ch, channel " << c.lit;
        }
    }
}

TEST(StereoFold, FullScaleOnEveryChannelCannotClip) {
    for (std::size_t channels = 3; channels <= 12; ++channels) {
        // Every channel at the extreme: because each side's gains sum to one, the output stays
        // within 64 of full scale. That margin absorbs rounding of the double gains.
        const auto high = to_stereo(std::vector<std::int32_t>(channels, kMax), channels);
        const auto low = to_stereo(std::vector<std::int32_t>(channels, kMin), channels);
        for (std::size_t i = 0; i < 2; ++i) {
            // The gains of each side sum to one: full scale in, (almost exactly) full scale out.
            EXPECT_NEAR(high[i], kMax, 64) << channels;
            EXPECT_NEAR(low[i], kMin, 64) << channels;
        }
        double left = 0.0;
        double right = 0.0;
        for (const auto& g : fold_matrix(channels)) {
            left += g.left;
            right += g.right;
        }
        EXPECT_NEAR(left, 1.0, 1e-12);
        EXPECT_NEAR(right, 1.0, 1e-12);
    }
}

TEST(StereoFold, SixChannelsKeepTheFrontPairDominant) {
    // 5.1: the front channels weigh 1, centre and surrounds 0.707, LFE 0, before normalising.
    const auto m = fold_matrix(6);
    ASSERT_EQ(m.size(), 6u);
    // The weights 1 and 0.7071 keep their ratio of about 1.414 after normalising, because every
    // gain is divided by the same sum. Index 2 is the centre and 4 the back left.
    EXPECT_NEAR(m[0].left / m[2].left, 1.0 / 0.7071067811865476, 1e-9);
    EXPECT_NEAR(m[0].left / m[4].left, 1.0 / 0.7071067811865476, 1e-9);
    EXPECT_EQ(m[3].left, 0.0);
    EXPECT_EQ(m[3].right, 0.0);
    // Two frames keep their order.
    const std::vector<std::int32_t> two = {1000, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0, 0};
    const auto out = to_stereo(two, 6);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_GT(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_GT(out[3], 0);
}

}  // namespace
}  // namespace velutone::playback
