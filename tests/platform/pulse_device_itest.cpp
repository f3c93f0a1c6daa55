// The libpulse output through real servers: the sink that both the rate negotiation and the
// stream use, the silent start on a sink that grants a longer queue than was asked, and the one
// line of a stream that fails while it starts.
#include "audio/output.hpp"
#include "support/case_name.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/router.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace velutone::audio::output {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;

// Waits up to `timeout` for `needle` in what `capture` has collected.
bool wait_for_text(const test::CapturedFd& capture, const std::string& needle,
                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (capture.so_far().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ---- a stream that fails while it starts ----

// The real device, whose stream meets a server that stops answering as the stream is started
// and dies 300 ms later, while the start still waits for its answer.
class DyingServerStream : public platform::OutputStream {
  public:
    DyingServerStream(std::unique_ptr<platform::OutputStream> stream, test::PrivatePulse& server)
        : stream_(std::move(stream)), server_(server) {}
    ~DyingServerStream() override {
        if (killer_.joinable())
            killer_.join();
    }
    std::expected<void, std::string> play() override {
        server_.signal(SIGSTOP);
        killer_ = std::thread([this] {
            std::this_thread::sleep_for(300ms);
            server_.signal(SIGKILL);
        });
        return stream_->play();
    }

  private:
    std::unique_ptr<platform::OutputStream> stream_;
    test::PrivatePulse& server_;
    std::thread killer_;
};

class DyingServerDevice : public platform::OutputDevice {
  public:
    DyingServerDevice(std::unique_ptr<platform::OutputDevice> device, test::PrivatePulse& server)
        : device_(std::move(device)), server_(server) {}
    std::expected<std::string, std::string> name() override { return device_->name(); }
    std::expected<platform::DefaultOutputConfig, std::string> default_output_config() override {
        return device_->default_output_config();
    }
    std::expected<std::vector<platform::SupportedOutputConfig>, std::string>
    supported_output_configs() override {
        return device_->supported_output_configs();
    }
    std::expected<std::unique_ptr<platform::OutputStream>, std::string> build_output_stream(
        const platform::StreamConfig& config, platform::DataCallback data,
        platform::ErrorCallback error) override {
        auto stream = device_->build_output_stream(config, std::move(data), std::move(error));
        if (!stream)
            return stream;
        return std::make_unique<DyingServerStream>(std::move(*stream), server_);
    }

  private:
    std::unique_ptr<platform::OutputDevice> device_;
    test::PrivatePulse& server_;
};

class DyingServerHost : public platform::AudioHost {
  public:
    explicit DyingServerHost(test::PrivatePulse& server) : server_(server) {}
    std::unique_ptr<platform::OutputDevice> default_output_device() override {
        auto device = platform::default_audio_host()->default_output_device();
        if (!device)
            return nullptr;
        return std::make_unique<DyingServerDevice>(std::move(device), server_);
    }

  private:
    test::PrivatePulse& server_;
};

TEST(PulseStreamStart, AStreamThatFailsWhileItStartsGivesTheStartFailureLineAlone) {
    if (test::run_command("command -v pulseaudio").exit_code != 0)
        GTEST_SKIP() << "no pulseaudio";
    test::PrivatePulse server({"sink_name=dying_sink rate=48000 channels=2 format=float32le"});
    ASSERT_TRUE(server.started()) << "private PulseAudio did not start";

    std::string err;
    {
        test::CapturedFd capture(2);
        auto output = AudioOutput::create({48000, 2}, std::make_shared<DyingServerHost>(server));
        ASSERT_TRUE(output.has_value()) << output.error();
        auto sender = output->take_sender();
        EXPECT_TRUE(wait_for_text(capture, "[Audio] device output error: ", 10s));
        std::this_thread::sleep_for(300ms);  // anything the stream still tells
        err = capture.text();
    }
    EXPECT_NE(err.find("[Audio] device output error: Failed to start device stream: "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("[Audio] device stream error: "), std::string::npos)
        << "one failure, one line: " << err;
}

// ---- the silent start on a sink that grants more ----

// A network sink with a fixed latency of 300 ms, tunnelled to the test server's own sink: the
// server grants a stream on it a queue of about 320 ms, eight times the 40 ms that is asked.
class FarSink : public testing::Test {
  protected:
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
        near_ = test::pulse_default_sink();
        const auto socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/pulse/native";
        const auto loaded = test::run_command(
            "pactl load-module module-tunnel-sink sink_name=velutone_far server=unix:" + socket +
            " sink=" + near_ + " latency_msec=300 rate=48000 channels=2 format=float32le");
        ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
        module_ = loaded.output.substr(0, loaded.output.find('\n'));
        sink_env_.emplace("PULSE_SINK", "velutone_far");
    }
    void TearDown() override {
        sink_env_.reset();
        if (!module_.empty())
            test::run_command("pactl unload-module " + module_);
    }
    std::string near_;
    std::string module_;
    std::optional<test::ScopedEnv> sink_env_;
};

// The server asks a new stream for its whole queue at once, and the device fills it while the
// start waits for the server's answer: the calls of the source until `play` returns are that
// first fill. The source must not be called back to back for it.
TEST_F(FarSink, TheFirstFillIsSilenceForTheWholeGrantedQueue) {
    auto device = platform::default_audio_host()->default_output_device();
    ASSERT_NE(device, nullptr);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto stream = device->build_output_stream(
        {2, 48000, std::nullopt},
        [calls](std::span<float> buffer) {
            ++*calls;
            std::fill(buffer.begin(), buffer.end(), 0.0f);
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->play().has_value());
    const int in_first_fill = calls->load();
    // A fresh tunnel starts to take sound only once its own far stream plays, up to 2 s later.
    for (int i = 0; i < 60 && calls->load() < in_first_fill + 20; ++i)
        std::this_thread::sleep_for(50ms);
    const int later = calls->load() - in_first_fill;
    const auto inputs = test::our_sink_inputs();
    stream->reset();
    EXPECT_TRUE(std::ranges::any_of(inputs, [](const auto& i) {
        return i.sink == "velutone_far" && !i.corked;
    })) << "plays on the far sink";
    std::cout << "[measure] source calls in the first fill: " << in_first_fill << "\n";
    EXPECT_EQ(in_first_fill, 0);
    EXPECT_GE(later, 20) << "the source is called as the sink plays";
}

// ---- the sink of the negotiation and of the stream ----

struct Lines {
    std::string answer;  // the JSON answer, or the rejection
    std::string out, err;
};

// The tuning tone through the command router for 500 ms, with what it printed; `while_playing`
// runs in the middle.
Lines play_stimmton(const std::function<void()>& while_playing = [] {}) {
    Lines lines;
    test::RouterHarness router;
    test::CapturedFd out(1);
    test::CapturedFd err(2);
    const auto started = router.call("start_stimmton", {{"hz", 440}});
    lines.answer = started ? started->dump() : started.error();
    std::this_thread::sleep_for(400ms);
    while_playing();
    std::this_thread::sleep_for(100ms);
    router.call("stop_stimmton");
    lines.out = out.text();
    lines.err = err.text();
    return lines;
}

TEST(PulseSinkChoice, PulseSinkAtAnotherRateIsNegotiatedAndPlayedAtItsOwnRate) {
    VELUTONE_NEED_SOUND_SERVER();
    const auto loaded = test::run_command(
        "pactl load-module module-null-sink sink_name=velutone_sink_named rate=192000 channels=2 "
        "format=float32le");
    ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
    const std::string module = loaded.output.substr(0, loaded.output.find('\n'));
    std::vector<test::OurSinkInput> playing;
    Lines lines;
    {
        test::ScopedEnv sink_env("PULSE_SINK", "velutone_sink_named");
        lines = play_stimmton([&] {
            for (const auto& input : test::our_sink_inputs())
                if (!input.corked)
                    playing.push_back(input);
        });
    }
    test::run_command("pactl unload-module " + module);

    EXPECT_EQ(lines.answer, "null");
    EXPECT_NE(test::pulse_default_sink(), "velutone_sink_named") << "the default stays";
    EXPECT_NE(lines.out.find("[CoreAudio] Device current nominal rate: 192000Hz\n"),
              std::string::npos)
        << lines.out;
    EXPECT_NE(lines.out.find("[Audio] device stream started: 192000Hz"), std::string::npos)
        << lines.out;
    ASSERT_EQ(playing.size(), 1u);
    EXPECT_EQ(playing[0].sink, "velutone_sink_named");
    EXPECT_EQ(playing[0].spec, "float32le 2ch 192000Hz") << "played at the sink's own rate";
}

struct NoSinkCase {
    std::string name;
    bool server_without_sinks;  // a private server with no sink at all, else the test server
    std::optional<std::string> pulse_sink;
    std::string negotiation_line;  // standard error
};

class PulseSinkMissing : public testing::TestWithParam<NoSinkCase> {};

TEST_P(PulseSinkMissing, GivesTheDeviceErrorsAndOpensNoOtherDevice) {
    const auto& c = GetParam();
    VELUTONE_NEED_SOUND_SERVER();
    std::optional<test::PrivatePulse> server;
    if (c.server_without_sinks) {
        server.emplace(std::vector<std::string>{});
        ASSERT_TRUE(server->started()) << "private PulseAudio did not start";
    }
    test::ScopedEnv sink_env("PULSE_SINK", c.pulse_sink);
    const auto lines = play_stimmton();

    EXPECT_EQ(lines.answer, "null");
    EXPECT_NE(lines.err.find(c.negotiation_line), std::string::npos) << lines.err;
    EXPECT_NE(lines.err.find("[Audio] device output error: No output device found\n"),
              std::string::npos)
        << lines.err;
    EXPECT_EQ(lines.out.find("[DIAG] requested sample_rate"), std::string::npos)
        << "no other device is opened: " << lines.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulseSinkMissing,
    testing::Values(NoSinkCase{"PulseSinkNamesNoSink", false, "velutone_no_such_sink",
                               "[CoreAudio] Could not get default output device (error 5)\n"},
                    NoSinkCase{"AServerWithoutSinks", true, std::nullopt,
                               "[CoreAudio] Could not get default output device (error 0)\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velutone::audio::output
