// The two ends of an output through the real sound server (the test services' null sink),
// recorded from the sink's monitor.
#include "audio/output.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <iostream>
#include <numbers>
#include <span>
#include <thread>

namespace velutone::audio::output {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kRate = 48000;

// A chunk of `frames` stereo frames of a 1 kHz sine at half scale, continuing at `frame`.
AudioChunk sine_chunk(std::size_t frame, std::size_t frames) {
    AudioChunk chunk{{}, 2};
    for (std::size_t n = frame; n < frame + frames; ++n) {
        const auto v = static_cast<std::int32_t>(
            std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / kRate) * 0x1p30);
        chunk.samples.push_back(v);
        chunk.samples.push_back(v);
    }
    return chunk;
}

std::size_t last_above(std::span<const float> x, float level) {
    for (std::size_t i = x.size(); i > 0; --i)
        if (std::fabs(x[i - 1]) > level)
            return i - 1;
    return 0;
}

class OutputThroughTheSink : public testing::Test {
  protected:
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
        ASSERT_EQ(AudioOutput::probe_best_format(), kRate) << "the test sink runs at 48000 Hz";
    }
    test::TempDir dir;
};

TEST_F(OutputThroughTheSink, DroppingTheOutputCutsTheSoundAndFailsTheSourcesNextSend) {
    test::SinkRecorder recorder(test::pulse_default_sink(), kRate, dir / "drop.wav");
    auto created = AudioOutput::create({kRate, 2});
    ASSERT_TRUE(created.has_value());
    std::optional<AudioOutput> output(std::move(*created));
    // The source sends 100 ms chunks for as long as its sends succeed.
    auto source = std::async(std::launch::async, [sender = output->take_sender()]() mutable {
        std::size_t frame = 0;
        while (sender.send(sine_chunk(frame, 4800)))
            frame += 4800;
        return frame;
    });
    std::this_thread::sleep_for(1s);
    const auto dropped_at = recorder.bytes_so_far();
    output.reset();
    ASSERT_EQ(source.wait_for(2s), std::future_status::ready) << "the source's send must fail";
    const std::size_t sent = source.get();
    std::this_thread::sleep_for(500ms);
    auto wav = recorder.stop();
    ASSERT_TRUE(wav.has_value());
    const auto left = test::channel(wav->samples, 2, 0);
    // The sine sounded in the half second before the drop: a cut needs a sound to cut.
    const std::int64_t dropped_frame = recorder.frame_of(dropped_at);
    ASSERT_GE(dropped_frame, std::int64_t{kRate / 2}) << "the recording began late";
    ASSERT_LE(dropped_frame, static_cast<std::int64_t>(left.size()));
    const auto before = std::span<const float>(left).subspan(
        static_cast<std::size_t>(dropped_frame) - kRate / 2, kRate / 2);
    EXPECT_GT(test::peak_abs(before), 0.4) << "the sine did not sound before the drop";
    const std::size_t end = last_above(left, 1e-4f);
    const double after_ms =
        1000.0 * (static_cast<double>(end) - static_cast<double>(dropped_frame)) / kRate;
    std::cout << "[measure] sound ends " << after_ms << " ms after the output was dropped\n";
    EXPECT_LE(after_ms, 150.0);
    EXPECT_GT(sent, kRate) << "a second of chunks went out before the drop";
}

TEST_F(OutputThroughTheSink, AClosedChannelPlaysEveryQueuedChunkThenFlushes) {
    test::SinkRecorder recorder(test::pulse_default_sink(), kRate, dir / "closed.wav");
    std::string out;
    {
        test::CapturedFd capture(1);
        auto output = AudioOutput::create({kRate, 2});
        ASSERT_TRUE(output.has_value());
        {
            auto sender = output->take_sender();
            // 100 ms of silence first: the sink's monitor misses a few ms at a stream's start.
            ASSERT_TRUE(sender.send(AudioChunk{std::vector<std::int32_t>(9600, 0), 2}));
            for (std::size_t i = 0; i < 7; ++i)
                ASSERT_TRUE(sender.send(sine_chunk(i * 4800, 4800)));
        }  // the last sender is gone: the seven tone chunks must all still play
        std::this_thread::sleep_for(1500ms);
        out = capture.text();
    }
    auto wav = recorder.stop();
    ASSERT_TRUE(wav.has_value());
    const auto left = test::channel(wav->samples, 2, 0);
    std::size_t first = 0;
    while (first < left.size() && left[first] == 0.0f)
        ++first;
    const auto expected = [] {
        std::vector<float> tone;
        for (std::size_t i = 0; i < 7; ++i) {
            const auto chunk = sine_chunk(i * 4800, 4800);
            for (std::size_t s = 0; s < chunk.samples.size(); s += 2)
                tone.push_back(static_cast<float>(chunk.samples[s]) * 0x1p-31f);
        }
        return tone;
    }();
    // Frame 0 of the tone is 0: the first non-zero sample is frame 1.
    ASSERT_GE(first, 1u);
    ASSERT_LE(first - 1 + expected.size(), left.size());
    for (std::size_t n = 0; n < expected.size(); ++n)
        ASSERT_NEAR(left[first - 1 + n], expected[n], 1e-6f) << "frame " << n;
    for (std::size_t n = first - 1 + expected.size(); n < left.size(); ++n)
        ASSERT_EQ(left[n], 0.0f) << "after the tone, frame " << n;
    EXPECT_NE(out.find("[Audio] Channel closed — letting device flush...\n"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace velutone::audio::output
