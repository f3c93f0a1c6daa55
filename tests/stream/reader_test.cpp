/*
 * Tests the StreamReader ring buffer and its RingSource adapter. Pushes past capacity must drop
 * the oldest bytes, and reads must keep their order across the wrap of the ring. A read must wait
 * until data or an end mark arrives, and clones must share one buffer across threads. Each test
 * fills the ring with `pattern`, whose byte values follow stream position, so comparing against
 * `pattern(offset, n)` checks both the content and where in the stream a read landed.
 * `read_exactly` loops over `read` because one read may return fewer bytes than asked.
 */
#include "stream/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace velutone::stream {
namespace {

using namespace std::chrono_literals;

// Bytes whose value tells their position in the stream (modulo a prime, so that no power-of-two
// shift of the data looks the same).
std::vector<std::byte> pattern(std::size_t from, std::size_t n) {
    static const std::vector<std::byte> cycle = [] {
        // The table holds 4096 whole periods of 251, so a copy may start at any offset below 251
        // and still run long without a break in the sequence.
        std::vector<std::byte> c(251 * 4096);
        for (std::size_t i = 0; i < c.size(); ++i)
            c[i] = std::byte(i % 251);
        return c;
    }();
    std::vector<std::byte> v(n);
    for (std::size_t done = 0; done < n;) {
        // The table length is a multiple of 251, so index `at` holds `(from + done) % 251`. For
        // example, from = 300 starts at index 49, which holds 49 = 300 % 251.
        const std::size_t at = (from + done) % 251;
        const std::size_t k = std::min(n - done, cycle.size() - at);
        std::copy_n(cycle.begin() + at, k, v.begin() + done);
        done += k;
    }
    return v;
}

// Reads until `n` bytes arrive or `read` answers zero, so the result is shorter than `n` only when
// the stream ended first.
std::vector<std::byte> read_exactly(StreamReader& r, std::size_t n) {
    std::vector<std::byte> out(n);
    std::size_t got = 0;
    while (got < n) {
        const std::size_t k = r.read(std::span(out).subspan(got));
        if (k == 0)
            break;
        got += k;
    }
    out.resize(got);
    return out;
}

TEST(StreamReader, StartsEmptyAndNotEnded) {
    StreamReader r;
    EXPECT_EQ(r.buffer_size(), 0u);
    EXPECT_FALSE(r.has_initial_buffer());
}

// 262'143 is one byte short of 256 KiB (262'144), so the flag must flip on exactly the byte that
// reaches it.
TEST(StreamReader, InitialBufferAtExactly256KiB) {
    StreamReader r;
    r.push_data(pattern(0, 262'143));
    EXPECT_FALSE(r.has_initial_buffer());
    r.push_data(pattern(262'143, 1));
    EXPECT_TRUE(r.has_initial_buffer());
    EXPECT_EQ(r.buffer_size(), 262'144u);
}

// The pushes total capacity + 1000 bytes, so the 1000 oldest are dropped and the first readable
// byte is stream position 1000.
TEST(StreamReader, OverflowDropsExactlyTheOldestBytes) {
    StreamReader r;
    r.push_data(pattern(0, kRingCapacity - 10));
    r.push_data(pattern(kRingCapacity - 10, 1010));  // 1000 bytes too many
    EXPECT_EQ(r.buffer_size(), kRingCapacity);
    EXPECT_EQ(read_exactly(r, 4096), pattern(1000, 4096));
    EXPECT_EQ(r.buffer_size(), kRingCapacity - 4096);
}

// The pushes total capacity + 82 bytes, so all 77 bytes of the first push and 5 of the second are
// dropped, and reading starts at position 82.
TEST(StreamReader, PushLargerThanTheRingKeepsItsNewestBytes) {
    StreamReader r;
    r.push_data(pattern(0, 77));
    r.push_data(pattern(77, kRingCapacity + 5));
    EXPECT_EQ(r.buffer_size(), kRingCapacity);
    EXPECT_EQ(read_exactly(r, 100), pattern(82, 100));
}

TEST(StreamReader, KeepsOrderAcrossTheWrapOfTheRing) {
    StreamReader r;
    std::size_t written = 0, read = 0;
    // Each round reads 7 bytes fewer than it pushes, so before round r the ring holds 7r bytes and
    // never exceeds capacity. Over four rounds the writes pass the end of the ring, and 28 bytes
    // remain at the end.
    const std::size_t step = kRingCapacity / 3 + 12345;
    for (int round = 0; round < 4; ++round) {  // four steps pass the end of the ring
        r.push_data(pattern(written, step));
        written += step;
        const auto got = read_exactly(r, step - 7);
        ASSERT_EQ(got, pattern(read, step - 7)) << "round " << round;
        read += got.size();
    }
    EXPECT_EQ(r.buffer_size(), written - read);
}

TEST(StreamReader, ReadMovesAtMostWhatIsAskedAndBuffered) {
    StreamReader r;
    r.push_data(pattern(0, 10));
    std::vector<std::byte> out(4);
    EXPECT_EQ(r.read(out), 4u);
    EXPECT_EQ(out, pattern(0, 4));
    std::vector<std::byte> rest(100);
    EXPECT_EQ(r.read(rest), 6u);
    EXPECT_EQ(r.buffer_size(), 0u);
}

// After the drain, both zero answers must come within 50 ms, which shows that an ended ring does
// not wait for more data.
TEST(StreamReader, EndedRingDrainsThenAnswersZeroAtOnce) {
    StreamReader r;
    r.push_data(pattern(0, 5));
    r.mark_ended(kStreamEnded);
    std::vector<std::byte> out(8);
    EXPECT_EQ(r.read(out), 5u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.read(out), 0u);
    EXPECT_EQ(r.read(out), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
}

// `other` shares state with `r`, so its "Timeout" is the first reason, and the later kStreamEnded
// does not replace it. `plain` shows the text that kStreamEnded gives when it comes first.
TEST(StreamReader, KeepsTheFirstReasonTheDataEndedFor) {
    StreamReader r;
    EXPECT_EQ(r.end_reason(), "");
    StreamReader other = r;
    other.mark_ended("Timeout");
    r.mark_ended(kStreamEnded);
    EXPECT_EQ(r.end_reason(), "Timeout");
    StreamReader plain;
    plain.mark_ended(kStreamEnded);
    EXPECT_EQ(plain.end_reason(), "Stream ended");
}

// The writer pushes only after 30 ms, so the first read must wait and then answer 3 rather than 0.
// The second read waits for the end mark.
TEST(StreamReader, ReadWaitsForDataOrTheEnd) {
    StreamReader r;
    StreamReader writer = r;  // a clone shares the buffer
    std::thread t([writer]() mutable {
        std::this_thread::sleep_for(30ms);
        writer.push_data(pattern(0, 3));
        std::this_thread::sleep_for(30ms);
        writer.mark_ended(kStreamEnded);
    });
    std::vector<std::byte> out(8);
    EXPECT_EQ(r.read(out), 3u);
    EXPECT_EQ(r.read(out), 0u);
    t.join();
}

// None of the three seek attempts may consume data, which the unchanged size of 100 checks. The
// reads then answer 60, the remaining 40 once ended, and then 0.
TEST(RingSource, ReadsTheRingAndCannotSeek) {
    StreamReader r;
    r.push_data(pattern(0, 100));
    RingSource source(r);
    EXPECT_FALSE(source.is_seekable());
    EXPECT_EQ(source.byte_len(), std::nullopt);
    for (auto whence : {audio::SeekFrom::Start, audio::SeekFrom::Current, audio::SeekFrom::End}) {
        auto s = source.seek(whence, 0);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "Seeking not supported for live streams");
    }
    EXPECT_EQ(r.buffer_size(), 100u);
    std::vector<std::uint8_t> out(60);
    EXPECT_EQ(source.read(out).value(), 60u);
    EXPECT_EQ(std::as_bytes(std::span(out))[59], pattern(59, 1)[0]);
    r.mark_ended(kStreamEnded);
    EXPECT_EQ(source.read(out).value(), 40u);
    EXPECT_EQ(source.read(out).value(), 0u);
}

TEST(StreamReader, ConcurrentPushAndReadKeepEveryByteInOrder) {
    StreamReader r;
    constexpr std::size_t kTotal = 8 * 1024 * 1024;
    std::atomic<bool> watching{true};
    std::thread pusher([w = r]() mutable {
        std::size_t sent = 0, n = 1;
        while (sent < kTotal) {
            // Chunk sizes vary between 1 and 65537 bytes from one step to the next and are capped
            // by what is left to send.
            n = std::min(kTotal - sent, (n * 7919) % 65537 + 1);
            w.push_data(pattern(sent, n));
            sent += n;
        }
        w.mark_ended(kStreamEnded);
    });
    // Queries the buffered size in a tight loop for the whole run, so the size query runs
    // alongside push and read.
    std::thread watcher([w = r, &watching] {  // the buffering wait asks for the size meanwhile
        while (watching)
            (void)w.has_initial_buffer();
    });
    std::size_t got = 0;
    std::vector<std::byte> out(10'007);
    bool in_order = true;
    // The loop ends only on a zero read, after the end mark and the drain. Expecting got == kTotal
    // means no byte may be dropped under this load.
    while (std::size_t k = r.read(out)) {
        in_order = in_order && std::equal(out.begin(), out.begin() + k, pattern(got, k).begin());
        got += k;
    }
    watching = false;
    pusher.join();
    watcher.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(got, kTotal);
}

}  // namespace
}  // namespace velutone::stream
