/*
 * Calls render_callback directly, as the device would on each callback, with a float buffer, a
 * channel receiver, a leftover vector and a closed flag. Render holds both channel ends plus the
 * leftover and flag that carry state from one call to the next. Each call pre-fills its buffer
 * with 123.0f, so any sample the callback leaves unwritten shows up. The cases cover a chunk split
 * across calls, odd-sized chunks joined together, the 2^-31 integer-to-float scale, when the
 * closed flag becomes true, and the diagnostic lines driven by the process-wide callback counter.
 */
#include "audio/output.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <string>
#include <vector>

namespace velutone::audio::output {
namespace {

using Status = ChunkReceiver::Status;

struct Render {
    Render() {
        auto [tx, rx] = make_chunk_channel(8);
        sender.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
        leftover.reserve(kLeftoverReserve);
    }
    std::vector<float> call(std::size_t samples) {
        std::vector<float> buffer(samples, 123.0f);  // the callback must overwrite everything
        render_callback(buffer, *receiver, leftover, closed);
        return buffer;
    }
    std::optional<ChunkSender> sender;
    std::optional<ChunkReceiver> receiver;
    std::vector<float> leftover;
    std::atomic<bool> closed{false};
};

// Consecutive values first, first+1, ..., so any sample played out of order shows up as a wrong
// value.
AudioChunk counting_chunk(std::int32_t first, std::size_t samples) {
    AudioChunk chunk{std::vector<std::int32_t>(samples), 2};
    std::iota(chunk.samples.begin(), chunk.samples.end(), first);
    return chunk;
}

// Same scale the callback applies: 2^30 becomes 0.5.
float as_float(std::int32_t v) {
    return static_cast<float>(v) * 0x1p-31f;
}

// 20000 samples over 1024-sample calls: 19 full calls use 19456, and the 20th copies the remaining
// 544 and zero-fills the rest. The leftover shrinks by 1024 per call until it is empty.
TEST(RenderCallback, SpreadsALargeChunkOverCallbacksThenPlaysSilence) {
    Render r;
    ASSERT_TRUE(r.sender->send(counting_chunk(1, 20000)));
    std::int32_t expected = 1;
    for (int call = 0; call < 20; ++call) {
        const auto buffer = r.call(1024);
        const std::size_t copied = call < 19 ? 1024 : 544;
        for (std::size_t i = 0; i < copied; ++i)
            ASSERT_EQ(buffer[i], as_float(expected++)) << "call " << call << " sample " << i;
        for (std::size_t i = copied; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0.0f) << "call " << call << " sample " << i;
        EXPECT_EQ(r.leftover.size(), call < 19 ? 20000u - 1024u * (call + 1) : 0u);
    }
    EXPECT_FALSE(r.closed);
}

// Chunks of 3, 5, 3 and 5 samples, an empty chunk, then 3 more give 19 samples. Over four 6-sample
// calls they play as 1..19 followed by five zeros.
TEST(RenderCallback, OddSizedChunksPlayAsOneContinuousSequence) {
    Render r;
    std::int32_t next = 1;
    for (int i = 0; i < 4; ++i) {
        const std::size_t n = i % 2 == 0 ? 3 : 5;
        ASSERT_TRUE(r.sender->send(counting_chunk(next, n)));
        next += static_cast<std::int32_t>(n);
    }
    ASSERT_TRUE(r.sender->send(AudioChunk{{}, 2}));  // an empty chunk adds nothing
    ASSERT_TRUE(r.sender->send(counting_chunk(next, 3)));
    std::vector<float> played;
    for (int call = 0; call < 4; ++call) {
        const auto buffer = r.call(6);
        played.insert(played.end(), buffer.begin(), buffer.end());
    }
    ASSERT_EQ(played.size(), 24u);
    for (std::int32_t i = 0; i < 19; ++i)
        EXPECT_EQ(played[i], as_float(i + 1)) << i;
    for (std::size_t i = 19; i < played.size(); ++i)
        EXPECT_EQ(played[i], 0.0f) << i;
}

// -2^31 maps exactly to -1.0; 2^31-1 has no exact float and rounds up to 2^31, so it plays as 1.0.
TEST(RenderCallback, ConvertsTheFullScaleOfTwoToTheThirtyFirst) {
    struct Case {
        std::int32_t in;
        float out;
    };
    const Case cases[] = {{0, 0.0f},
                          {1, 0x1p-31f},
                          {-1, -0x1p-31f},
                          {1 << 30, 0.5f},
                          {std::numeric_limits<std::int32_t>::min(), -1.0f},
                          {std::numeric_limits<std::int32_t>::max(), 1.0f}};  // rounds to 2^31
    Render r;
    AudioChunk chunk{{}, 2};
    for (const auto& c : cases)
        chunk.samples.push_back(c.in);
    ASSERT_TRUE(r.sender->send(std::move(chunk)));
    const auto buffer = r.call(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(buffer[i], cases[i].out) << cases[i].in;
}

// closed becomes true only when no sender remains and the leftover is empty. Chunk 10..15 fills
// four samples of one call and leaves 14 and 15 in the leftover, so only the call that drains them
// sets the flag.
TEST(RenderCallback, SetsClosedOnlyOnceTheQueueIsPlayedAndTheSendersAreGone) {
    Render r;
    ASSERT_TRUE(r.sender->send(counting_chunk(1, 4)));
    EXPECT_EQ(r.call(8),
              (std::vector<float>{as_float(1), as_float(2), as_float(3), as_float(4), 0, 0, 0, 0}));
    EXPECT_FALSE(r.closed) << "an empty channel with a live sender is not closed";
    EXPECT_EQ(r.call(4), std::vector<float>(4, 0.0f));
    ASSERT_TRUE(r.sender->send(counting_chunk(10, 6)));
    r.sender.reset();
    const auto buffer = r.call(4);
    EXPECT_EQ(buffer[0], as_float(10));
    EXPECT_FALSE(r.closed) << "two samples are still in the leftover buffer";
    const auto rest = r.call(4);
    EXPECT_EQ(rest[0], as_float(14));
    EXPECT_EQ(rest[1], as_float(15));
    EXPECT_TRUE(r.closed);
}

TEST(RenderCallback, PrintsTheFirstFiveCallsOfTheProcessThenEveryTwoHundredth) {
    Render r;
    ASSERT_TRUE(r.sender->send(counting_chunk(1, 10)));
    // The counter is process-wide, so earlier tests may already have advanced it; expectations are
    // built relative to `first`.
    const std::uint64_t first = render_callback_count();
    std::string text;
    {
        test::CapturedFd err(2);
        for (int i = 0; i < 401; ++i)
            r.call(8);
        text = err.text();
    }
    EXPECT_EQ(render_callback_count(), first + 401);
    std::string expected;
    for (std::uint64_t c = first; c < first + 401; ++c) {
        // A line is printed while the count is below 5, and after that only on multiples of 200.
        if (c >= 5 && c % 200 != 0)
            continue;
        // The printed leftover is its size at the start of the call. The first call starts at 0
        // and takes 8 of the 10 samples, so the second call starts with 2; every later call starts
        // at 0.
        const std::size_t leftover = c == first ? 0 : (c == first + 1 ? 2 : 0);
        expected += "[DIAG] callback #" + std::to_string(c) +
                    ": data.len() = 8  leftover = " + std::to_string(leftover) + "\n";
    }
    EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace velutone::audio::output
