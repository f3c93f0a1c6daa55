// What the sound server holds of ours between outputs (the test services' PulseAudio): a stopped
// output leaves one silent, corked stream on its sink, the next output plays on the sink the
// default names at its own rate, and a change of the default sink neither moves the kept stream
// nor changes the new sink's rate.
#include "audio/output.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <thread>

namespace velutone::audio::output {
namespace {

using namespace std::chrono_literals;

struct OurInput {
    std::string sink;
    bool corked = false;
    bool operator==(const OurInput&) const = default;
};

std::ostream& operator<<(std::ostream& os, const OurInput& input) {
    return os << input.sink << (input.corked ? " (corked)" : " (playing)");
}

// Our sink inputs on the server: their sink and whether they are corked.
std::vector<OurInput> our_inputs() {
    std::vector<OurInput> inputs;
    for (const auto& input : test::our_sink_inputs())
        inputs.push_back({input.sink, input.corked});
    return inputs;
}

// Polls until our inputs are `expected` (a stopped output releases its stream within 100 ms).
std::vector<OurInput> inputs_become(const std::vector<OurInput>& expected) {
    auto inputs = our_inputs();
    for (int i = 0; i < 40 && inputs != expected; ++i) {
        std::this_thread::sleep_for(50ms);
        inputs = our_inputs();
    }
    return inputs;
}

// The line of `sink` in the server's short list of sinks (with its sample spec).
std::string sink_line(const std::string& sink) {
    std::istringstream sinks(test::run_command("pactl list sinks short").output);
    for (std::string line; std::getline(sinks, line);)
        if (line.find("\t" + sink + "\t") != std::string::npos)
            return line;
    return {};
}

// Plays `hz` at half scale through a new output at `rate` for `duration`, then drops the output.
void play_tone(unsigned rate, double hz, std::chrono::milliseconds duration) {
    auto output = AudioOutput::create({rate, 2});
    ASSERT_TRUE(output.has_value()) << output.error();
    auto sender = output->take_sender();
    const std::size_t chunk_frames = rate / 100;
    const auto chunks = static_cast<std::size_t>(duration.count() / 10);
    for (std::size_t c = 0; c < chunks; ++c) {
        AudioChunk chunk{{}, 2};
        for (std::size_t n = c * chunk_frames; n < (c + 1) * chunk_frames; ++n) {
            const auto v = static_cast<std::int32_t>(
                std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate) * 0x1p30);
            chunk.samples.insert(chunk.samples.end(), {v, v});
        }
        ASSERT_TRUE(sender.send(std::move(chunk)));  // paced by the device
    }
    std::this_thread::sleep_for(100ms);  // the queued chunks play out
}

// The tone between two points of a recording: its frequency and its level.
struct Heard {
    double hz = 0;
    double peak = 0;
};
Heard heard(const test::WavAudio& wav, std::int64_t from, std::int64_t to) {
    const auto left = test::channel(wav.samples, 2, 0);
    const auto begin = static_cast<std::size_t>(std::max<std::int64_t>(from, 0));
    const auto end = std::min(left.size(), static_cast<std::size_t>(std::max<std::int64_t>(to, 0)));
    if (begin >= end)
        return {};
    const auto part = std::span<const float>(left).subspan(begin, end - begin);
    return {test::spectral_peak_hz(part, wav.sample_rate), test::peak_abs(part)};
}

class KeptStream : public testing::Test {
  protected:
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
        sink = test::pulse_default_sink();
        ASSERT_EQ(AudioOutput::probe_best_format(), 48000u) << "the test sink runs at 48000 Hz";
    }
    test::TempDir dir;
    std::string sink;
};

TEST_F(KeptStream, AStoppedOutputLeavesOneSilentCorkedStreamAndTheNextOutputsPlayAtTheirRates) {
    test::SinkRecorder recorder(sink, 48000, dir / "kept.wav");
    play_tone(48000, 1000.0, 400ms);
    EXPECT_EQ(inputs_become({{sink, true}}), (std::vector<OurInput>{{sink, true}}));
    const auto kept_from = recorder.bytes_so_far();
    std::this_thread::sleep_for(400ms);
    const auto kept_to = recorder.bytes_so_far();

    // The same format again, then another rate on the same sink.
    play_tone(48000, 500.0, 600ms);
    const auto second_to = recorder.bytes_so_far();
    EXPECT_EQ(inputs_become({{sink, true}}), (std::vector<OurInput>{{sink, true}}));
    const auto third_from = recorder.bytes_so_far();
    play_tone(44100, 750.0, 600ms);
    const auto third_to = recorder.bytes_so_far();
    EXPECT_EQ(inputs_become({{sink, true}}), (std::vector<OurInput>{{sink, true}}));

    auto wav = recorder.stop();
    ASSERT_TRUE(wav.has_value());
    EXPECT_LT(heard(*wav, recorder.frame_of(kept_from), recorder.frame_of(kept_to)).peak, 1e-4)
        << "a kept stream is silent";
    const auto second =
        heard(*wav, recorder.frame_of(second_to) - 24000, recorder.frame_of(second_to) - 4800);
    EXPECT_NEAR(second.hz, 500.0, 1.0);
    EXPECT_GT(second.peak, 0.4);
    const auto third =
        heard(*wav, recorder.frame_of(third_from) + 9600, recorder.frame_of(third_to) - 4800);
    EXPECT_NEAR(third.hz, 750.0, 1.0) << "played at its own rate";
    EXPECT_GT(third.peak, 0.4);
}

TEST_F(KeptStream, StaysOnItsSinkWhenTheDefaultChangesAndTheNextOutputGoesToTheNewDefault) {
    play_tone(48000, 1000.0, 300ms);
    ASSERT_EQ(inputs_become({{sink, true}}), (std::vector<OurInput>{{sink, true}}));

    const auto loaded = test::run_command(
        "pactl load-module module-null-sink sink_name=velutone_sink_kept rate=192000 "
        "channels=2 format=float32le");
    ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
    const std::string module = loaded.output.substr(0, loaded.output.find('\n'));
    const std::string saved_sink_env = std::getenv("PULSE_SINK") ? std::getenv("PULSE_SINK") : "";
    ::unsetenv("PULSE_SINK");
    ASSERT_EQ(test::run_command("pactl set-default-sink velutone_sink_kept").exit_code, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(our_inputs(), (std::vector<OurInput>{{sink, true}})) << "the kept stream stays";
    EXPECT_NE(sink_line("velutone_sink_kept").find(" 192000Hz"), std::string::npos)
        << sink_line("velutone_sink_kept") << ": nothing of ours went to the new sink";

    EXPECT_EQ(AudioOutput::probe_best_format(), 192000u);
    {
        test::SinkRecorder recorder("velutone_sink_kept", 192000, dir / "new.wav");
        const auto from = recorder.bytes_so_far();
        play_tone(192000, 1000.0, 600ms);
        const auto to = recorder.bytes_so_far();
        auto wav = recorder.stop();
        ASSERT_TRUE(wav.has_value());
        const auto tone = heard(*wav, recorder.frame_of(from) + 38400, recorder.frame_of(to));
        EXPECT_NEAR(tone.hz, 1000.0, 1.0);
        EXPECT_GT(tone.peak, 0.4);
    }
    EXPECT_EQ(inputs_become({{"velutone_sink_kept", true}}),
              (std::vector<OurInput>{{"velutone_sink_kept", true}}))
        << "the stream on the old sink is closed";

    // The kept stream's sink goes away with it; the next output opens anew on the old default.
    test::run_command("pactl set-default-sink " + sink);
    test::run_command("pactl unload-module " + module);
    if (!saved_sink_env.empty())
        ::setenv("PULSE_SINK", saved_sink_env.c_str(), 1);
    EXPECT_EQ(inputs_become({}), std::vector<OurInput>{});
    test::SinkRecorder recorder(sink, 48000, dir / "back.wav");
    std::string err;
    {
        test::CapturedFd capture(2);
        const auto from = recorder.bytes_so_far();
        play_tone(48000, 500.0, 600ms);
        const auto to = recorder.bytes_so_far();
        err = capture.text();
        auto wav = recorder.stop();
        ASSERT_TRUE(wav.has_value());
        const auto tone = heard(*wav, recorder.frame_of(from) + 9600, recorder.frame_of(to));
        EXPECT_NEAR(tone.hz, 500.0, 1.0);
        EXPECT_GT(tone.peak, 0.4);
    }
    EXPECT_EQ(err.find("[Audio] device stream error"), std::string::npos) << err;
}

}  // namespace
}  // namespace velutone::audio::output
