/*
 * Unit tests of DownloadBytes, a buffer that one thread appends to and another reads from by
 * position. They cover reads across block borders, reads that wait until bytes arrive or the
 * download is marked complete, a stop flag that interrupts only a waiting read, and a producer and
 * reader running at once. read_at answers a count of bytes, 0 at the end of a complete download,
 * or the error "Stopped". final_size stays empty until mark_complete.
 */
#include "ondemand/download_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace velutone::ondemand {
namespace {

using namespace std::chrono_literals;

std::vector<char> pattern(std::size_t n, std::size_t seed = 0) {
    std::vector<char> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Neighbouring bytes differ, so a read at a wrong offset fails the comparison. For
        // example, i=1 gives 131 and i=2 gives 262 % 251 = 11.
        v[i] = static_cast<char>((i + seed) * 131 % 251);
    }
    return v;
}

TEST(DownloadBytes, ReadsWhatArrivedAcrossBlockBorders) {
    DownloadBytes bytes;
    // Two full blocks and a partial third one.
    const std::size_t total = DownloadBytes::kBlockSize * 2 + 12345;
    const auto data = pattern(total);
    // Chunks that straddle block borders.
    for (std::size_t at = 0; at < total; at += 300007) {
        // Chunks of 300007 bytes; std::min cuts the last chunk down to what remains.
        bytes.append(std::span(data).subspan(at, std::min<std::size_t>(300007, total - at)));
    }
    EXPECT_EQ(bytes.size(), total);
    EXPECT_FALSE(bytes.final_size());
    bytes.mark_complete(true);
    EXPECT_EQ(bytes.final_size(), total);

    std::atomic<bool> stopped{false};
    struct Case {
        std::uint64_t pos;
        std::size_t want;
        std::size_t got;
    };
    // Each case is {pos, want, got}. kBlockSize-3 reads 3 bytes from one block and 7 from the
    // next. kBlockSize-1 with kBlockSize+2 touches three blocks. total-5 gets 5 of the 100 asked.
    // At or past total the answer is 0, because the buffer was marked complete.
    const Case cases[] = {
        {0, 10, 10},
        {DownloadBytes::kBlockSize - 3, 10, 10},
        {DownloadBytes::kBlockSize - 1, DownloadBytes::kBlockSize + 2,
         DownloadBytes::kBlockSize + 2},
        {total - 5, 100, 5},
        {total, 100, 0},
        {total + 1000, 100, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(c.want);
        // stopped stays false; every case must be answered from bytes already there, or as the
        // end.
        auto n = bytes.read_at(c.pos, out, stopped);
        ASSERT_TRUE(n) << c.pos;
        ASSERT_EQ(*n, c.got) << c.pos;
        for (std::size_t i = 0; i < *n; ++i) {
            ASSERT_EQ(static_cast<char>(out[i]), data[c.pos + i]) << c.pos << "+" << i;
        }
    }
}

TEST(DownloadBytes, ReadWaitsForBytesThenAnswersThem) {
    DownloadBytes bytes;
    std::atomic<bool> stopped{false};
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        const std::array<char, 3> chunk = {'a', 'b', 'c'};
        // Only 3 bytes arrive, fewer than the 8 asked for: the read answers what has arrived
        // instead of waiting for a full buffer.
        bytes.append(chunk);
    });
    std::array<std::uint8_t, 8> out{};
    const auto start = std::chrono::steady_clock::now();
    auto n = bytes.read_at(0, out, stopped);
    const auto waited = std::chrono::steady_clock::now() - start;
    producer.join();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(out[2], 'c');
    // 40 ms rather than 50 leaves room for timer grain; the check shows that the read waited for
    // the append.
    EXPECT_GE(waited, 40ms);
}

TEST(DownloadBytes, ReadBeyondTheBytesWaitsUntilCompleteThenAnswersEnd) {
    using Clock = std::chrono::steady_clock;
    DownloadBytes bytes;
    const auto data = pattern(100);
    bytes.append(data);
    std::atomic<bool> stopped{false};
    Clock::time_point marked;
    std::thread finisher([&] {
        std::this_thread::sleep_for(50ms);
        // This append does not reach position 500, so the read has to go on waiting through it.
        bytes.append(data);  // now 200 bytes: position 500 still lies beyond them
        std::this_thread::sleep_for(30ms);
        // marked is written before mark_complete and read only after the join, so the main thread
        // sees the value.
        marked = Clock::now();
        bytes.mark_complete(true);
    });
    std::array<std::uint8_t, 8> out{};
    auto n = bytes.read_at(500, out, stopped);
    const auto answered = Clock::now();
    finisher.join();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    // The end was answered only once the download had ended, not while it ran.
    EXPECT_GE(answered, marked);
}

TEST(DownloadBytes, StopInterruptsAWaitingReadButNotAvailableBytes) {
    DownloadBytes bytes;
    const auto data = pattern(10);
    bytes.append(data);
    std::atomic<bool> stopped{true};
    std::array<std::uint8_t, 4> out{};
    // Bytes that are there are still answered after a stop.
    ASSERT_EQ(bytes.read_at(0, out, stopped).value_or(99), 4u);
    // At the end of what arrived, a stop answers "Stopped" ...
    auto n = bytes.read_at(10, out, stopped);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Stopped");
    // ... unless the download is complete: then it is the end of the data.
    bytes.mark_complete(true);
    EXPECT_EQ(bytes.read_at(10, out, stopped).value_or(99), 0u);

    // A fresh, empty buffer: the read has nothing to answer and waits until the flag flips 30 ms
    // later.
    DownloadBytes waiting;
    std::atomic<bool> later{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(30ms);
        later = true;
    });
    auto interrupted = waiting.read_at(0, out, later);
    stopper.join();
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), "Stopped");
}

TEST(DownloadBytes, ConcurrentAppendAndReadSeeEveryByteInOrder) {
    DownloadBytes bytes;
    const auto data = pattern(3 * DownloadBytes::kBlockSize + 777, 7);
    std::atomic<bool> stopped{false};
    std::thread producer([&] {
        // Chunks of 65521 bytes, read back 40000 at a time, so appends and reads rarely line up.
        for (std::size_t at = 0; at < data.size(); at += 65521) {
            bytes.append(
                std::span(data).subspan(at, std::min<std::size_t>(65521, data.size() - at)));
        }
        bytes.mark_complete(true);
    });
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(40000);
    for (;;) {
        // Each read starts where the last one ended. The answer 0 comes only after mark_complete,
        // so the loop ends at the true end of the data.
        auto n = bytes.read_at(got.size(), buf, stopped);
        ASSERT_TRUE(n);
        if (*n == 0) {
            break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    producer.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin(), [](std::uint8_t a, char b) {
        return a == static_cast<std::uint8_t>(b);
    }));
}

}  // namespace
}  // namespace velutone::ondemand
