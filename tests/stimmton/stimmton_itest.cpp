// The tuning tone through the real sound server: the test services' PulseAudio null sink,
// recorded from its monitor with parec and compared with the tone the generator must make.
#include "app_state.hpp"
#include "stimmton.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <numbers>
#include <thread>

namespace velutone::stimmton {
namespace {

using namespace std::chrono_literals;

// The tone the generator must produce before any stop: sine with a linear fade-in.
std::vector<float> expected_tone(double hz, unsigned rate, std::size_t frames) {
    const double two_pi = 2.0 * std::numbers::pi;
    const double step = hz * two_pi / rate;
    const auto fade = static_cast<std::size_t>(0.05 * rate);
    std::vector<float> out(frames);
    double phase = 0.0;
    for (std::size_t n = 0; n < frames; ++n) {
        const double gain = n < fade ? static_cast<double>(n) / static_cast<double>(fade) : 1.0;
        out[n] = static_cast<float>(to_sample(std::sin(phase) * gain * 2147483647.0)) * 0x1p-31f;
        phase += step;
        if (phase > two_pi)
            phase -= two_pi;
    }
    return out;
}

std::size_t first_above(std::span<const float> x, float level, std::size_t from = 0) {
    for (std::size_t i = from; i < x.size(); ++i)
        if (std::fabs(x[i]) > level)
            return i;
    return x.size();
}

std::size_t last_above(std::span<const float> x, float level) {
    for (std::size_t i = x.size(); i > 0; --i)
        if (std::fabs(x[i - 1]) > level)
            return i - 1;
    return x.size();
}

struct ToneRecording {
    test::WavAudio wav;
    std::vector<float> left, right;
    std::int64_t stop_returned = 0;  // recording frame when stop_stimmton had answered
    std::string out;
};

class StimmtonThroughTheSink : public testing::Test {
  protected:
    void SetUp() override {
        if (!test::pulse_available())
            GTEST_SKIP() << "no PulseAudio server (run scripts/test)";
    }

    ToneRecording play(const std::string& sink, unsigned rate, double hz,
                       std::chrono::milliseconds length) {
        ToneRecording r;
        test::TempDir dir;
        test::SinkRecorder recorder(sink, rate, dir / "tone.wav");
        std::this_thread::sleep_for(200ms);
        {
            test::CapturedFd capture(1);
            EXPECT_EQ(rt.block_on(start_stimmton(context, hz)).value(), nullptr);
            std::this_thread::sleep_for(length);
            EXPECT_EQ(rt.block_on(stop_stimmton(context)).value(), nullptr);
            const auto stopped = recorder.bytes_so_far();
            std::this_thread::sleep_for(600ms);
            r.out = capture.text();
            auto wav = recorder.stop();
            EXPECT_TRUE(wav.has_value());
            if (!wav)
                return r;
            r.wav = std::move(*wav);
            r.stop_returned = recorder.frame_of(stopped);
        }
        r.left = test::channel(r.wav.samples, 2, 0);
        r.right = test::channel(r.wav.samples, 2, 1);
        return r;
    }

    // Checks the recording against the generator's tone and measures the cut after the stop.
    void check_tone(const ToneRecording& r, double hz, unsigned rate) {
        ASSERT_EQ(r.wav.sample_rate, rate);
        ASSERT_EQ(r.left, r.right) << "the same value on both channels";
        const auto model = expected_tone(hz, rate, rate);  // the first second
        const std::size_t fade = static_cast<std::size_t>(0.05 * rate);
        const std::size_t first = first_above(r.left, 0.0f);
        ASSERT_LT(first + 1024, r.left.size()) << "no tone recorded";
        // The first recorded sample is frame `head` of the tone. The monitor of a sink loses a
        // few milliseconds when a stream starts (the sink rewinds its mix, not the recording).
        std::size_t head = 0;
        double best = 1e9;
        for (std::size_t k = 0; k < fade; ++k) {
            double error = 0;
            for (std::size_t j = 0; j < 256; ++j)
                error += std::fabs(r.left[first + j] - model[k + j]);
            if (error < best)
                best = error, head = k;
        }
        EXPECT_LE(head, rate / 100) << "more than 10 ms of the start is missing";

        // Sample by sample: the fade-in is linear, the level full, and nothing is missing.
        const std::size_t available = std::min(model.size() - head, r.left.size() - first);
        std::size_t mismatches = 0, first_mismatch = 0;
        for (std::size_t n = 0; n < available; ++n) {
            if (std::fabs(r.left[first + n] - model[head + n]) > 1e-4f) {
                if (mismatches++ == 0)
                    first_mismatch = head + n;
            }
        }
        EXPECT_EQ(mismatches, 0u) << "first differing frame " << first_mismatch << " of "
                                  << available;
        const std::size_t onset = first - head;
        const std::size_t steady_end = std::min(onset + model.size(), r.left.size());
        const std::span<const float> steady(r.left.data() + onset + fade,
                                            steady_end - onset - fade);
        EXPECT_NEAR(test::spectral_peak_hz(steady, rate), hz, 0.1);
        EXPECT_GT(test::peak_abs(steady), 0.999);

        const std::size_t end = last_above(r.left, 1e-4f);
        const double cut_ms =
            1000.0 * (static_cast<double>(end) - static_cast<double>(r.stop_returned)) / rate;
        std::cout << "[measure] " << rate << " Hz: sound ends " << cut_ms
                  << " ms after stop_stimmton answered\n";
        EXPECT_LE(cut_ms, 150.0);
        EXPECT_NE(r.out.find("[Stimmton] A4 = 440.00 Hz\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[Stimmton] Audio: " + std::to_string(rate / 1000) + " kHz, device\n"),
                  std::string::npos)
            << r.out;
        const auto faded = r.out.find("[Stimmton] Fade-out complete\n");
        const auto stopped = r.out.find("[Stimmton] Stopped\n");
        EXPECT_NE(faded, std::string::npos) << r.out;
        EXPECT_NE(stopped, std::string::npos) << r.out;
        EXPECT_LT(faded, stopped);
    }

    runtime::Runtime rt{4, 2};
    AppState state;
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
};

TEST_F(StimmtonThroughTheSink, PlaysA440HzToneWithAFadeInAndEndsSoonAfterTheStop) {
    const auto r = play(test::pulse_default_sink(), 48000, 440.0, 1200ms);
    check_tone(r, 440.0, 48000);
}

// A second null sink at 192000 Hz becomes the default for the test; the negotiation then
// opens the stream at 192000 Hz.
TEST_F(StimmtonThroughTheSink, OpensA192000HzSinkAtItsOwnRate) {
    const std::string previous = test::pulse_default_sink();
    const auto loaded = test::run_command(
        "pactl load-module module-null-sink sink_name=velutone_sink_192k rate=192000 "
        "channels=2 format=float32le");
    ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
    const std::string module = loaded.output.substr(0, loaded.output.find('\n'));
    ASSERT_EQ(test::run_command("pactl set-default-sink velutone_sink_192k").exit_code, 0);
    const char* sink_env = std::getenv("PULSE_SINK");
    const std::string saved_sink_env = sink_env ? sink_env : "";
    ::unsetenv("PULSE_SINK");

    const auto r = play("velutone_sink_192k", 192000, 440.0, 1200ms);

    if (!saved_sink_env.empty())
        ::setenv("PULSE_SINK", saved_sink_env.c_str(), 1);
    test::run_command("pactl set-default-sink " + previous);
    test::run_command("pactl unload-module " + module);
    EXPECT_NE(r.out.find("[CoreAudio] ✅ Device already at optimal rate 192000Hz\n"),
              std::string::npos)
        << r.out;
    check_tone(r, 440.0, 192000);
}

TEST_F(StimmtonThroughTheSink, StartingAgainStopsTheRunningToneFirst) {
    test::TempDir dir;
    const std::string sink = test::pulse_default_sink();
    test::SinkRecorder recorder(sink, 48000, dir / "again.wav");
    std::string out;
    std::uintmax_t second_started = 0, stop_called = 0;
    {
        test::CapturedFd capture(1);
        EXPECT_EQ(rt.block_on(start_stimmton(context, 440)).value(), nullptr);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(rt.block_on(start_stimmton(context, 432)).value(), nullptr);
        second_started = recorder.bytes_so_far();
        std::this_thread::sleep_for(800ms);
        stop_called = recorder.bytes_so_far();
        EXPECT_EQ(rt.block_on(stop_stimmton(context)).value(), nullptr);
        out = capture.text();
    }
    auto wav = recorder.stop();
    ASSERT_TRUE(wav.has_value());
    const auto first_a4 = out.find("[Stimmton] A4 = 440.00 Hz\n");
    const auto first_faded = out.find("[Stimmton] Fade-out complete\n");
    const auto first_stopped = out.find("[Stimmton] Stopped\n");
    const auto second_a4 = out.find("[Stimmton] A4 = 432.00 Hz\n");
    ASSERT_NE(second_a4, std::string::npos) << out;
    EXPECT_LT(first_a4, first_faded);
    EXPECT_LT(first_faded, first_stopped);
    EXPECT_LT(first_stopped, second_a4) << "the running tone is stopped before the new one starts";
    EXPECT_NE(out.find("[Stimmton] Stopped\n", second_a4), std::string::npos) << out;

    const auto left = test::channel(wav->samples, 2, 0);
    const auto from = static_cast<std::size_t>(recorder.frame_of(second_started)) + 4800;
    const auto to = static_cast<std::size_t>(recorder.frame_of(stop_called));
    ASSERT_LT(from + 24000, to);
    EXPECT_NEAR(
        test::spectral_peak_hz(std::span<const float>(left).subspan(from, to - from), 48000), 432.0,
        0.1);
}

}  // namespace
}  // namespace velutone::stimmton
