// The asset-reader decode loop of local playback over an m4a file, without a device: the test
// takes the chunks off the channel as fast as they come and watches the loop to its end.
#include "local/playback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/process.hpp"
#include "support/signal.hpp"

namespace velutone::local {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NativeDecodeLoop, PlaysAnM4aToItsEndThenWaitsOutTheDrainAndCompletes) {
    test::TempDir dir;
    const auto file = dir / "a440.m4a";
    const auto made = test::run_command(
        "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 1 "
        "-c:a aac " +
        file.string());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    auto reader = audio::AVFDecoder::open(file);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(reader->duration_ms);
    const std::uint64_t duration = *reader->duration_ms;
    const double delivered_seconds = [&] {  // what the reader itself yields, before any chain
        auto again = audio::AVFDecoder::open(file);
        std::size_t floats = 0;
        while (auto chunk = again->read_chunk())
            floats += chunk->size();
        return static_cast<double>(floats) / 44100.0;
    }();

    auto [sender, receiver] = audio::make_chunk_channel();
    auto shared = std::make_shared<PlaybackShared>();
    test::CapturedFd out(1);
    const auto start = Clock::now();
    std::thread loop([&, sender = std::move(sender), reader = std::move(*reader)]() mutable {
        run_native_decode_loop(std::move(reader), {std::move(sender), shared,
                                                   1200.0 * std::log2(432.0 / 440.0), 48000});
    });
    std::vector<float> left, right;
    audio::AudioChunk chunk;
    for (auto status = receiver.try_receive(chunk);
         status != audio::ChunkReceiver::Status::disconnected;
         status = receiver.try_receive(chunk)) {
        if (status == audio::ChunkReceiver::Status::empty) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_EQ(chunk.channels, 2);
        for (std::size_t i = 0; i + 1 < chunk.samples.size(); i += 2) {
            left.push_back(static_cast<float>(chunk.samples[i]) * 0x1p-31f);
            right.push_back(static_cast<float>(chunk.samples[i + 1]) * 0x1p-31f);
        }
    }
    const auto sender_released = Clock::now() - start;
    const bool playing_while_draining = !shared->stopped.load();
    loop.join();
    const auto ended = Clock::now() - start;
    const std::string printed = out.text();

    // Every frame the reader delivered reaches the channel, the shifter's and the converter's
    // tails included, retuned and on both channels alike.
    EXPECT_NEAR(static_cast<double>(left.size()) / 48000.0, delivered_seconds, 0.01);
    EXPECT_EQ(left, right);
    EXPECT_NEAR(test::spectral_peak_hz(left, 48000), 432.0, 1.0);

    // The sending end goes once the file is decoded, well before the sound has played; the loop
    // then follows the clock to the duration plus 2 s.
    EXPECT_TRUE(playing_while_draining);
    EXPECT_GE(ended, std::chrono::milliseconds(duration + 2000));
    EXPECT_GT(ended - sender_released, 1s);
    EXPECT_TRUE(shared->stopped.load());
    EXPECT_EQ(shared->position_ms.load(), duration);
    EXPECT_FALSE(position_json(*shared)["playing"].get<bool>());

    const auto decoding = printed.find("[Local/Native] Decoding: 44100Hz, 1ch → 48000Hz\n");
    const auto done =
        printed.find("[Local/Native] Decode done — dropping sender for audio drain\n");
    const auto complete = printed.find("[Local/Native] Playback complete\n");
    ASSERT_NE(decoding, std::string::npos) << printed;
    ASSERT_NE(done, std::string::npos) << printed;
    ASSERT_NE(complete, std::string::npos) << printed;
    EXPECT_LT(decoding, done);
    EXPECT_LT(done, complete);
}

}  // namespace
}  // namespace velutone::local
