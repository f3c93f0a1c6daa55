// The output thread and the stream lifecycle over a driven device (no sound server).
#include "audio/output.hpp"
#include "platform/driven_audio_device.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace velutone::audio::output {
namespace {

using namespace std::chrono_literals;
using platform::BufferSizeRange;
using platform::DefaultOutputConfig;
using platform::DrivenAudioHost;
using platform::DrivenDeviceScript;

// Fills `samples` interleaved values, not frames, with one constant, in a chunk marked as
// two-channel.
AudioChunk constant_chunk(std::int32_t value, std::size_t samples) {
    return AudioChunk{std::vector<std::int32_t>(samples, value), 2};
}

// Runs `run_device_output` on a thread of its own, as the output does.
struct OutputThread {
    // Construction starts run_device_output at once on an async thread, fed by an 8-chunk channel
    // whose sending end is kept in `sender`.
    explicit OutputThread(DrivenDeviceScript script, std::uint32_t rate = 48000)
        : host(std::make_shared<DrivenAudioHost>(std::move(script))) {
        auto [tx, rx] = make_chunk_channel(8);
        sender.emplace(std::move(tx));
        // The lambda captures `this`. Because `result` is the last member, it is destroyed first,
        // and the std::async future waits there for the thread while `host` and `stop` still
        // exist.
        result = std::async(std::launch::async, [this, rx = std::move(rx), rate]() mutable {
            return run_device_output(*host, std::move(rx), stop, rate);
        });
    }
    std::shared_ptr<DrivenAudioHost> host;
    // Shared flag that run_device_output checks; setting it to true makes the call return.
    Flag stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<ChunkSender> sender;
    std::future<std::expected<void, std::string>> result;
};

// Each case expects a fixed 8192-frame buffer clamped into the device range. A maximum of 4096
// gives 4096, a minimum of 10000 gives 10000, and with no range the stream requests no buffer size
// and no buffer line is printed.
TEST(RunDeviceOutput, DescribesTheDeviceAndAsksForAClampedBuffer) {
    struct Case {
        std::optional<BufferSizeRange> range;
        std::optional<std::uint32_t> frames;
        std::string buffer_line;
    };
    const Case cases[] = {
        {BufferSizeRange{64, 16384}, 8192,
         "[Audio] device buffer: Fixed(8192 frames) [device range 64..16384]\n"},
        {BufferSizeRange{64, 4096}, 4096,
         "[Audio] device buffer: Fixed(4096 frames) [device range 64..4096]\n"},
        {BufferSizeRange{10000, 20000}, 10000,
         "[Audio] device buffer: Fixed(10000 frames) [device range 10000..20000]\n"},
        {BufferSizeRange{8192, 8192}, 8192,
         "[Audio] device buffer: Fixed(8192 frames) [device range 8192..8192]\n"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        DrivenDeviceScript script;
        script.name = "Null Output";
        // The default config reports 44100 Hz, yet the stream opens at the requested 96000; the
        // default is only printed.
        script.default_config = DefaultOutputConfig{44100, 2, "f32", c.range};
        // Each supported entry is printed with its index, in list order.
        script.supported = std::vector<platform::SupportedOutputConfig>{{8000, 192000, 2, "i16"},
                                                                        {8000, 192000, 2, "f32"}};
        std::string out;
        std::shared_ptr<platform::DrivenStream> stream;
        {
            test::CapturedFd capture(1);
            OutputThread t(script, 96000);
            // Assertions that fail in this block fail the whole test, so a missing stream stops at
            // the first case.
            stream = t.host->wait_for_stream(5s);
            ASSERT_TRUE(stream);
            // Raising the flag ends the device loop; its result must be success and the stream
            // must be released afterwards.
            t.stop->store(true);
            ASSERT_TRUE(t.result.get().has_value());
            out = capture.text();
        }
        EXPECT_EQ(out,
                  "[DIAG] requested sample_rate  = 96000 Hz\n"
                  "[DIAG] device.name()          = Null Output\n"
                  "[DIAG] default_output_config = 44100 Hz, 2 ch, f32\n"
                  "[DIAG] supported #0: 8000..192000 Hz, 2 ch, i16\n"
                  "[DIAG] supported #1: 8000..192000 Hz, 2 ch, f32\n" +
                      c.buffer_line +
                      "[Audio] device stream started: 96000Hz, 2ch, f32 (NO RING BUFFER)\n");
        EXPECT_EQ(stream->config().buffer_frames, c.frames);
        EXPECT_EQ(stream->config().channels, 2);
        EXPECT_EQ(stream->config().sample_rate, 96000u);
        EXPECT_TRUE(stream->released());
    }
}

// When the name, default-config and supported-list queries all fail, the name line shows the error
// text and the other diagnostic lines are left out. The stream still opens at 48000 Hz in f32.
TEST(RunDeviceOutput, FailingQueriesPrintNothingAndAreNoError) {
    DrivenDeviceScript script;
    script.name = std::unexpected(std::string("name query failed"));
    script.default_config = std::unexpected(std::string("no config"));
    script.supported = std::unexpected(std::string("no list"));
    std::string out;
    {
        test::CapturedFd capture(1);
        OutputThread t(script);
        ASSERT_TRUE(t.host->wait_for_stream(5s));
        t.stop->store(true);
        ASSERT_TRUE(t.result.get().has_value());
        out = capture.text();
    }
    EXPECT_EQ(out,
              "[DIAG] requested sample_rate  = 48000 Hz\n"
              "[DIAG] device.name()          = name query failed\n"
              "[Audio] device stream started: 48000Hz, 2ch, f32 (NO RING BUFFER)\n");
}

// run_output_thread runs on this thread and returns after printing one stderr line for the
// failure. Its receiver was moved in, so afterwards the kept sender's send returns false.
TEST(RunOutputThread, ReportsEachOpeningFailureAndLetsTheNextSendFail) {
    struct Case {
        DrivenDeviceScript script;
        std::string error;
    };
    DrivenDeviceScript none;
    none.has_device = false;
    DrivenDeviceScript build;
    build.build_error = "rate refused";
    DrivenDeviceScript play;
    play.play_error = "cannot start";
    // Missing device, stream build error and stream start error each map to their own message
    // prefix.
    const Case cases[] = {
        {none, "[Audio] device output error: No output device found\n"},
        {build, "[Audio] device output error: Failed to build device stream: rate refused\n"},
        {play, "[Audio] device output error: Failed to start device stream: cannot start\n"},
    };
    for (const auto& c : cases) {
        auto [sender, receiver] = make_chunk_channel(8);
        std::string err;
        {
            test::CapturedFd capture(2);
            run_output_thread(std::make_shared<DrivenAudioHost>(c.script), std::move(receiver),
                              std::make_shared<std::atomic<bool>>(false), 48000);
            err = capture.text();
        }
        EXPECT_EQ(err, c.error);
        EXPECT_FALSE(sender.send(constant_chunk(1, 2)));
    }
}

// create returns an output even though the host has no device; the output thread fails by itself,
// and the loop stops at the first failed send.
TEST(AudioOutput, IsReturnedEvenWithoutADeviceAndItsSendsThenFail) {
    DrivenDeviceScript none;
    none.has_device = false;
    auto output = AudioOutput::create({48000, 2}, std::make_shared<DrivenAudioHost>(none));
    ASSERT_TRUE(output.has_value());
    auto sender = output->take_sender();
    // At most 8 sends fit; one more can only end by failing once the thread has ended.
    bool failed = false;
    // At most nine sends are made: eight fit in the channel, so if none has failed by then, the
    // ninth must fail.
    for (int i = 0; i < 9 && !failed; ++i)
        failed = !sender.send(constant_chunk(1, 2));
    EXPECT_TRUE(failed);
}

// Dropping the output must release the stream and throw away whatever the channel still holds.
TEST(AudioOutput, DroppingItReleasesTheStreamDiscardsTheQueueAndFailsTheNextSend) {
    auto host = std::make_shared<DrivenAudioHost>();
    auto created = AudioOutput::create({48000, 2}, host);
    ASSERT_TRUE(created.has_value());
    std::optional<AudioOutput> output(std::move(*created));
    auto sender = output->take_sender();
    auto stream = host->wait_for_stream(5s);
    ASSERT_TRUE(stream);
    // Eight 1024-sample chunks fill the 8-chunk channel before the drop.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(sender.send(constant_chunk(1 << 30, 1024)));
    // One successful render shows playback had started before the drop.
    ASSERT_TRUE(stream->render(1024).has_value());
    // Resetting the optional destroys the AudioOutput, which sets its thread's stop flag.
    output.reset();
    // The output thread notices the stop flag at its next poll.
    ASSERT_TRUE(stream->wait_released(2s));
    // A render after the release returns nothing, so the queued chunks are never played.
    EXPECT_FALSE(stream->render(1024).has_value()) << "nothing is played after the release";
    // The sender outlives the output, and its next send fails.
    EXPECT_FALSE(sender.send(constant_chunk(1, 2)));
}

// Eight 1000-sample chunks hold value i << 24 for chunk i. Sample 2500 is in chunk 2, so it plays
// as (2 << 24) * 2^-31 = 0.015625.
TEST(AudioOutput, AClosedChannelPlaysEveryChunkThenLetsTheDeviceFlush) {
    auto host = std::make_shared<DrivenAudioHost>();
    std::string out;
    std::vector<float> played;
    std::shared_ptr<platform::DrivenStream> stream;
    {
        test::CapturedFd capture(1);
        auto output = AudioOutput::create({48000, 2}, host);
        ASSERT_TRUE(output.has_value());
        {
            auto sender = output->take_sender();
            // Leaving this scope destroys the only sender and closes the channel with all eight
            // chunks queued.
            for (int i = 0; i < 8; ++i)
                ASSERT_TRUE(sender.send(constant_chunk(i << 24, 1000)));
        }
        stream = host->wait_for_stream(5s);
        ASSERT_TRUE(stream);
        // 512-sample renders split the 1000-sample chunks across calls; the loop ends when render
        // returns no buffer, which happens after the stream is released.
        while (auto buffer = stream->render(512))
            played.insert(played.end(), buffer->begin(), buffer->end());
        out = capture.text();
    }
    // Exactly 8000 samples of tone come first and everything after them is silence.
    ASSERT_GE(played.size(), 8000u);
    for (std::size_t i = 0; i < 8000; ++i)
        ASSERT_EQ(played[i], static_cast<float>(static_cast<int>(i / 1000) << 24) * 0x1p-31f) << i;
    for (std::size_t i = 8000; i < played.size(); ++i)
        ASSERT_EQ(played[i], 0.0f) << i;
    EXPECT_NE(out.find("[Audio] Channel closed — letting device flush...\n"), std::string::npos)
        << out;
    EXPECT_TRUE(stream->released());
}

// An abandoned output keeps playing until the last sender is gone.
TEST(AudioOutput, AnAbandonedOutputPlaysOnUntilItsChannelCloses) {
    auto host = std::make_shared<DrivenAudioHost>();
    std::shared_ptr<platform::DrivenStream> stream;
    std::optional<ChunkSender> sender;
    {
        auto output = AudioOutput::create({48000, 2}, host);
        ASSERT_TRUE(output.has_value());
        sender.emplace(output->take_sender());
        // abandon consumes the output without setting the stop flag, so its thread and stream keep
        // running.
        std::move(*output).abandon();
    }  // the emptied output is gone; its thread must not have been told to stop
    stream = host->wait_for_stream(5s);
    ASSERT_TRUE(stream);
    std::this_thread::sleep_for(250ms);  // two polls of the output thread
    // This send must still reach the running stream.
    ASSERT_TRUE(sender->send(constant_chunk(1 << 28, 1024)));
    auto buffer = stream->render(1024);
    ASSERT_TRUE(buffer.has_value());
    // The last of the 1024 rendered samples holds the chunk value 2^28 * 2^-31 = 0.125.
    EXPECT_EQ((*buffer)[1023], static_cast<float>(1 << 28) * 0x1p-31f);
    EXPECT_FALSE(stream->released());
    sender.reset();  // the last sender: the output drains and ends
    // Render until nothing comes back, which drains the closed channel.
    while (stream->render(512)) {
    }
    EXPECT_TRUE(stream->wait_released(2s));
}

// A stream error is only printed to stderr; only dropping the output releases the stream.
TEST(AudioOutput, TheErrorCallbackOnlyPrints) {
    auto host = std::make_shared<DrivenAudioHost>();
    auto created = AudioOutput::create({48000, 2}, host);
    ASSERT_TRUE(created.has_value());
    std::optional<AudioOutput> output(std::move(*created));
    auto stream = host->wait_for_stream(5s);
    ASSERT_TRUE(stream);
    std::string err;
    {
        test::CapturedFd capture(2);
        stream->raise_error("device lost");
        err = capture.text();
    }
    EXPECT_EQ(err, "[Audio] device stream error: device lost\n");
    EXPECT_FALSE(stream->released()) << "an error does not end the output";
    output.reset();
    EXPECT_TRUE(stream->wait_released(2s));
}

// Taking the sender a second time aborts, with a message containing "sender already taken".
TEST(AudioOutputDeathTest, TakingTheSenderTwiceStops) {
    // The threadsafe death-test style re-runs the test binary to execute the statement, which
    // suits a process that already has running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto output = AudioOutput::create({48000, 2}, std::make_shared<DrivenAudioHost>());
            auto first = output->take_sender();
            auto second = output->take_sender();
        },
        "sender already taken");
}

}  // namespace
}  // namespace velutone::audio::output
