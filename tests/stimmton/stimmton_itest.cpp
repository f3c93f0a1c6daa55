// The tuning tone through the real sound server: the test services' PulseAudio null sink,
// recorded from its monitor with parec and compared with the tone the generator must make.
#include "app_state.hpp"
#include "stimmton.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"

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

// The recorded tone as pieces of the model. A busy machine can leave the sound server short of
// data (it then plays silence, and its monitor, rewinding, may skip or repeat a little) or a
// chunk late (the output then plays silence rather than wait). Every recorded sample must still
// be the model's, in order within a piece; runs of two or more zero samples between pieces are
// gaps (the tone is exactly 0 only at its first frame).
struct Piece {
    std::size_t rec_from = 0;    // where the piece starts in the recording
    std::size_t model_from = 0;  // and in the model
    std::size_t length = 0;
};
struct Pieces {
    std::vector<Piece> pieces;
    std::size_t gap_frames = 0;  // zero samples left out between pieces
    std::size_t unmatched = 0;   // recorded samples that are nowhere near the model
};

bool matches(std::span<const float> rec, std::size_t i, std::span<const float> model, std::size_t m,
             std::size_t n) {
    if (i + n > rec.size() || m + n > model.size())
        return false;
    for (std::size_t j = 0; j < n; ++j)
        if (std::fabs(rec[i + j] - model[m + j]) > 1e-4f)
            return false;
    return true;
}

// The model frame closest to `near` where `rec` from `i` matches 32 frames: up to `back` frames
// before it (a monitor may repeat a little), or anywhere after it (it may skip).
std::optional<std::size_t> resync(std::span<const float> rec, std::size_t i,
                                  std::span<const float> model, std::size_t near,
                                  std::size_t back) {
    for (std::size_t d = 0; near + d < model.size() || (d <= back && d <= near); ++d) {
        if (matches(rec, i, model, near + d, 32))
            return near + d;
        if (d <= back && d <= near && matches(rec, i, model, near - d, 32))
            return near - d;
    }
    return std::nullopt;
}

// Splits `rec` (from the first sample of the tone on) into pieces, up to frame `limit` of the
// model.
Pieces split_into_pieces(std::span<const float> rec, std::span<const float> model, std::size_t head,
                         std::size_t back, std::size_t limit) {
    Pieces p;
    std::size_t m = head;
    bool in_piece = false;
    for (std::size_t i = 0; i < rec.size() && m < limit;) {
        if (rec[i] == 0.0f && i + 1 < rec.size() && rec[i + 1] == 0.0f && model[m] != 0.0f) {
            for (; i < rec.size() && rec[i] == 0.0f; ++i)
                ++p.gap_frames;
            in_piece = false;
            continue;
        }
        if (in_piece && std::fabs(rec[i] - model[m]) <= 1e-4f) {
            ++p.pieces.back().length;
            ++i, ++m;
            continue;
        }
        if (const auto at = resync(rec, i, model, m, back)) {
            m = *at;
            p.pieces.push_back({i, m, 0});
            in_piece = true;
            continue;
        }
        const std::size_t skipped = std::min<std::size_t>(32, rec.size() - i);
        p.unmatched += skipped;
        i += skipped;
        in_piece = false;
    }
    return p;
}

Piece longest_piece(const Pieces& p) {
    Piece longest;
    for (const Piece& piece : p.pieces)
        if (piece.length > longest.length)
            longest = piece;
    return longest;
}

struct ToneRecording {
    test::WavAudio wav;
    std::vector<float> left, right;
    std::int64_t stop_called = 0;    // recording frame when stop_stimmton was called
    std::int64_t stop_returned = 0;  // recording frame when stop_stimmton had answered
    std::string out;
};

class StimmtonThroughTheSink : public testing::Test {
  protected:
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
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
            const auto stopping = recorder.bytes_so_far();
            EXPECT_EQ(rt.block_on(stop_stimmton(context)).value(), nullptr);
            const auto stopped = recorder.bytes_so_far();
            std::this_thread::sleep_for(600ms);
            r.out = capture.text();
            auto wav = recorder.stop();
            EXPECT_TRUE(wav.has_value());
            if (!wav)
                return r;
            r.wav = std::move(*wav);
            r.stop_called = recorder.frame_of(stopping);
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
        const auto model = expected_tone(hz, rate, 2 * rate);
        const std::size_t fade = static_cast<std::size_t>(0.05 * rate);
        const std::size_t first = first_above(r.left, 0.0f);
        ASSERT_LT(first + 1024, r.left.size()) << "no tone recorded";
        // Up to the stop: the fade-out comes after it (a slow build may not have played a second
        // of the tone by then).
        ASSERT_GT(r.stop_called, static_cast<std::int64_t>(first + 1024));
        const std::span<const float> tone(r.left.data() + first,
                                          static_cast<std::size_t>(r.stop_called) - first);
        // The first recorded sample is frame `head` of the tone. The monitor of a sink loses a
        // few milliseconds when a stream starts (the sink rewinds its mix, not the recording).
        std::size_t head = 0;
        double best = 1e9;
        for (std::size_t k = 0; k < fade; ++k) {
            double error = 0;
            for (std::size_t j = 0; j < 256; ++j)
                error += std::fabs(tone[j] - model[k + j]);
            if (error < best)
                best = error, head = k;
        }
        EXPECT_LE(head, rate / 100) << "more than 10 ms of the start is missing";

        // Sample by sample: the fade-in is linear, the level full, the frequency right.
        const Pieces p = split_into_pieces(tone, model, head, rate / 10, rate);  // a second
        ASSERT_FALSE(p.pieces.empty());
        EXPECT_EQ(p.pieces.front().model_from, head);
        // A rewinding monitor may mix a few milliseconds around a gap; anything more is not the
        // tone.
        EXPECT_LT(p.unmatched, rate / 50) << "samples that are not the tone's";
        const Piece longest = longest_piece(p);
        std::size_t faded_in = 0;  // fade-in frames recorded, all on the linear ramp
        for (const Piece& piece : p.pieces)
            if (piece.model_from < fade)
                faded_in += std::min(piece.length, fade - piece.model_from);
        std::cout << "[measure] " << rate << " Hz: " << p.pieces.size() << " piece(s), "
                  << 1000.0 * static_cast<double>(p.gap_frames) / rate
                  << " ms of gaps; fade-in frames " << head << ".." << fade << ": " << faded_in
                  << " recorded, all on the ramp\n";
        EXPECT_GT(faded_in, fade - head - rate / 100) << "the fade-in is mostly missing";
        ASSERT_GE(longest.length, rate / 4) << "no quarter second of steady tone";
        const std::size_t steady_from = std::max(longest.model_from, fade);
        const std::size_t steady_end = longest.model_from + longest.length;
        ASSERT_GE(steady_end, steady_from + rate / 5);
        const auto steady = tone.subspan(longest.rec_from + (steady_from - longest.model_from),
                                         steady_end - steady_from);
        const double peak_hz = test::spectral_peak_hz(steady, rate);
        std::cout << "[measure] " << rate << " Hz: peak " << peak_hz << " Hz over "
                  << 1000.0 * static_cast<double>(steady.size()) / rate << " ms, level "
                  << test::peak_abs(steady) << "\n";
        EXPECT_NEAR(peak_hz, hz, 0.1);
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
    const auto model = expected_tone(432.0, 48000, 2 * 48000);
    const auto rec = std::span<const float>(left).subspan(from, to - from);
    // The first place where the recording is the new tone, then its pieces from there.
    std::size_t at = 0;
    std::optional<std::size_t> start;
    for (; at + 4800 < rec.size() && !start; at += start ? 0 : 480)
        start = resync(rec, at, model, 0, model.size());
    ASSERT_TRUE(start.has_value()) << "the new tone is not the 432 Hz tone";
    const auto rest = rec.subspan(at);
    const Pieces p = split_into_pieces(rest, model, *start, 4800, model.size());
    EXPECT_LT(p.unmatched, 48000u / 50);
    const Piece longest = longest_piece(p);
    ASSERT_GE(longest.length, 12000u);
    EXPECT_NEAR(test::spectral_peak_hz(rest.subspan(longest.rec_from, longest.length), 48000),
                432.0, 0.1);
}

}  // namespace
}  // namespace velutone::stimmton
