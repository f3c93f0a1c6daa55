/*
 * Tests the bounded chunk channel: a send blocks while the queue holds its capacity and resumes
 * when the receiver takes a chunk, chunks come out in the order sent, and `try_receive` says
 * `empty` while any sender copy lives and `disconnected` only once the queue is drained and all
 * copies are gone. Dropping the receiver makes pending and later sends return false, and several
 * producers each keep their own order with no chunk lost.
 */
#include "audio/chunk_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace velutone::audio {
namespace {

using namespace std::chrono_literals;
using Status = ChunkReceiver::Status;

AudioChunk chunk_of(std::int32_t value, std::size_t samples = 1) {
    return AudioChunk{std::vector<std::int32_t>(samples, value), 2};
}

TEST(ChunkChannel, DeliversInOrderAndBlocksTheNinthSendUntilOneIsTaken) {
    auto [tx, rx] = make_chunk_channel(8);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(tx.send(chunk_of(i)));
    // The ninth send runs on its own thread; still running after 50 ms is taken as blocked on the
    // full queue.
    auto ninth = std::async(std::launch::async, [&tx] { return tx.send(chunk_of(8)); });
    EXPECT_EQ(ninth.wait_for(50ms), std::future_status::timeout) << "the ninth send must wait";

    AudioChunk out;
    ASSERT_EQ(rx.try_receive(out), Status::chunk);
    EXPECT_EQ(out.samples, std::vector<std::int32_t>{0});
    // Taking one chunk frees a slot, so the ninth send completes with true and its chunk comes
    // after 1 to 7.
    EXPECT_TRUE(ninth.get());
    for (int i = 1; i <= 8; ++i) {
        ASSERT_EQ(rx.try_receive(out), Status::chunk);
        EXPECT_EQ(out.samples.at(0), i);
    }
    EXPECT_EQ(rx.try_receive(out), Status::empty);
}

TEST(ChunkChannel, ReportsDisconnectedOnlyAfterTheQueueIsDrainedAndEverySenderIsGone) {
    auto [tx, rx] = make_chunk_channel(8);
    // A copy of the sender counts as a second sender, so the channel stays open after `tx` is
    // gone.
    auto copy = std::make_optional(tx);
    ASSERT_TRUE(tx.send(chunk_of(1)));
    { auto gone = std::move(tx); }
    AudioChunk out;
    ASSERT_EQ(rx.try_receive(out), Status::chunk);
    EXPECT_EQ(rx.try_receive(out), Status::empty) << "one sender is still alive";
    ASSERT_TRUE(copy->send(chunk_of(2)));
    copy.reset();
    ASSERT_EQ(rx.try_receive(out), Status::chunk);
    EXPECT_EQ(out.samples.at(0), 2);
    EXPECT_EQ(rx.try_receive(out), Status::disconnected);
}

TEST(ChunkChannel, SendFailsOnceTheReceiverIsGoneAlsoForABlockedSender) {
    auto [tx, rx] = make_chunk_channel(2);
    ASSERT_TRUE(tx.send(chunk_of(1)));
    ASSERT_TRUE(tx.send(chunk_of(2)));
    auto blocked = std::async(std::launch::async, [&tx] { return tx.send(chunk_of(3)); });
    ASSERT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(tx.send(chunk_of(4)));
}

TEST(ChunkChannel, ManyProducersKeepTheirOwnOrderAndLoseNothing) {
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 2000;
    auto [tx, rx] = make_chunk_channel(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each thread owns its own copy of the sender, so the channel disconnects only after all
        // three threads finish or fail to send.
        producers.emplace_back([sender = tx, p]() mutable {
            for (int i = 0; i < kPerProducer; ++i)
                if (!sender.send(AudioChunk{{p, i}, 2}))
                    return;
        });
    }
    { auto gone = std::move(tx); }

    std::vector<int> next(kProducers, 0);
    AudioChunk out;
    int received = 0;
    for (;;) {
        const auto status = rx.try_receive(out);
        if (status == Status::disconnected)
            break;
        if (status == Status::empty) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(out.samples.size(), 2u);
        // Each chunk holds its producer's index, then that producer's sequence number.
        const int p = out.samples[0];
        ASSERT_EQ(out.samples[1], next[p]) << "producer " << p << " out of order";
        ++next[p];
        ++received;
    }
    // Joining comes after draining, since producers can sit blocked on the full queue until the
    // loop takes chunks.
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(received, kProducers * kPerProducer);
}

}  // namespace
}  // namespace velutone::audio
