// The live stream end to end against the loopback station: the real runtime, session registry,
// HTTP and decode threads, output and PulseAudio null sink (recorded with parec), and the
// now-playing feed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "metadata.hpp"
#include "runtime/runtime.hpp"
#include "stream/mod.hpp"
#include "stream/stop_token.hpp"
#include "support/case_name.hpp"
#include "support/events.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"
#include "support/station.hpp"
#include "support/station_audio.hpp"

namespace velutone::stream {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::occurrences;

std::string sink_name() {
    const char* sink = std::getenv("PULSE_SINK");
    return sink != nullptr ? sink : "velutone_sink";
}

bool sound_server_running() {
    return test::run_command("pactl info").exit_code == 0;
}

// Records the null sink's monitor for `duration` on a thread of its own. parec needs a moment
// to connect, so the recording may start late; it ends when the duration is over, which is what
// `at` uses to find the frame that was played at a given moment.
class Recording {
  public:
    Recording(const test::TempDir& dir, const std::string& name, std::chrono::milliseconds duration)
        : path_((dir / (name + ".wav")).string()), end_(Clock::now() + duration) {
        const std::string command = "timeout -s INT " + std::to_string(duration.count() / 1000.0) +
                                    " parec -d " + sink_name() +
                                    ".monitor --file-format=wav --format=float32le --rate=48000 "
                                    "--channels=2 " +
                                    path_;
        thread_ = std::thread([command] { test::run_command(command); });
    }
    // Waits for the end of the recording and answers it.
    test::WavAudio audio() {
        thread_.join();
        auto wav = test::read_wav(path_);
        audio_ = wav ? *wav : test::WavAudio{};
        return audio_;
    }
    // The frame of `audio()` played at `when` (clamped to the recording).
    std::size_t at(Clock::time_point when) const {
        const std::size_t frames = audio_.samples.size() / 2;
        const double before_end = std::chrono::duration<double>(end_ - when).count();
        const double frame = static_cast<double>(frames) - before_end * 48000.0;
        return static_cast<std::size_t>(std::clamp(frame, 0.0, static_cast<double>(frames)));
    }

  private:
    std::string path_;
    Clock::time_point end_;
    std::thread thread_;
    test::WavAudio audio_;
};

using Events = test::RecordedEvents;

constexpr char kPlayingState[] = R"({"message":null,"state":"playing"})";

class LiveStream : public testing::Test {
  protected:
    explicit LiveStream(test::StationProcess::Options o = test::live_station_options())
        : station_options(std::move(o)) {}
    void SetUp() override { VELUTONE_NEED_SOUND_SERVER(); }
    void TearDown() override {
        // Leave nothing running for the next test of this process.
        if (sound_server_running())
            (void)rt.block_on(stop_stream(context));
        wait_for_threads(0, 5s);
    }

    StreamOptions options() const {
        StreamOptions o;
        o.request = StreamRequest{.url = station.origin() + kStreamPath,
                                  .user = "orv",
                                  .password = station_options.password,
                                  .ca_bundle = station.ca_bundle()};
        o.feed = metadata::FeedOptions{
            net::wss_address("127.0.0.1:" + std::to_string(station.port()),
                             std::string(metadata::kFeedPath), station.ca_bundle())};
        return o;
    }
    CommandResult play(StreamOptions o) { return rt.block_on(play_velutone_stream(context, o)); }
    CommandResult stop() { return rt.block_on(stop_stream(context)); }
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done() && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return done();
    }
    static bool wait_for_threads(std::size_t n, std::chrono::milliseconds timeout) {
        return wait_until([n] { return running_stream_threads() == n; }, timeout);
    }
    // The payloads of the events named `name`, in the order they were sent.
    std::vector<std::string> payloads_of(std::string_view name) {
        std::vector<std::string> found;
        const auto names = events.names();
        const auto payloads = events.payloads();
        for (std::size_t i = 0; i < names.size() && i < payloads.size(); ++i)
            if (names[i] == name)
                found.push_back(payloads[i]);
        return found;
    }
    std::vector<std::string> songs() { return payloads_of("now-playing"); }
    std::vector<std::string> states() { return payloads_of("stream-state"); }

    test::StationProcess::Options station_options;
    test::StationProcess station{station_options};
    test::TempDir dir;
    AppState state;
    Events events;
    runtime::Runtime rt{4, 2};  // after what its tasks touch: it is joined first
    CommandContext context{rt, state, events.sink()};
};

TEST_F(LiveStream, PlaysTheStationWithItsSongThenAStopSilencesTheSink) {
    test::SinkRecorder recording(sink_name(), 48000, dir / "play-and-stop.wav");
    test::CapturedFd out(1);
    test::CapturedFd err(2);
    const auto answer = play(options());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nullptr);

    ASSERT_TRUE(wait_until([&] { return songs().size() >= 1; }, 10s));
    EXPECT_EQ(songs()[0], R"({"artist":"Aurelia Stein","title":"Morgenlicht"})");
    EXPECT_EQ(metadata::get_now_playing()->dump(),
              R"({"artist":"Aurelia Stein","title":"Morgenlicht"})");
    station.control("song next");
    ASSERT_TRUE(wait_until([&] { return songs().size() >= 2; }, 10s));
    EXPECT_EQ(songs()[1], R"({"artist":"Das Quintett","title":"Sieben Brücken aus Glas"})");
    // The stop comes once the sink has played 2.5 s of the stream, however late it began.
    constexpr std::uintmax_t kSecond = 48000 * 2 * sizeof(float);
    const auto sound_from = recording.wait_for_sound(0.01f, 15s).value_or(0);
    const bool played = wait_until(
        [&] { return sound_from > 0 && recording.bytes_so_far() >= sound_from + 5 * kSecond / 2; },
        15s);
    const auto stop_at = recording.bytes_so_far();
    const auto stopped_answer = stop();
    const bool threads_ended = wait_for_threads(0, 3s);
    const bool recorded_after =
        wait_until([&] { return recording.bytes_so_far() >= stop_at + 2 * kSecond; }, 15s);
    const auto sound = recording.stop();
    std::this_thread::sleep_for(100ms);
    const std::string lines = out.text();  // failures below are reported after the capture
    const std::string errors = err.text();

    ASSERT_GT(sound_from, 0u) << "no sound at the sink";
    ASSERT_TRUE(played) << "the sink did not play 2.5 s of the stream";
    EXPECT_EQ(stopped_answer.value(), nullptr);
    EXPECT_TRUE(threads_ended);
    ASSERT_TRUE(recorded_after);
    ASSERT_TRUE(sound);
    ASSERT_EQ(sound->sample_rate, 48000u);
    const auto left = test::channel(sound->samples, 2, 0);
    const auto stopped = static_cast<std::size_t>(recording.frame_of(stop_at));
    ASSERT_GE(stopped, 60000u);
    const auto playing = std::span(left).subspan(stopped - 60000, 48000);
    EXPECT_GT(test::rms(playing), 0.05);
    EXPECT_NEAR(test::spectral_peak_hz(playing, 48000), test::kStationPedalHz, 2.0);
    // Silent from one second after the stop.
    const std::size_t silent = stopped + 48000;
    ASSERT_GT(left.size(), silent + 24000) << "the recording ended too early";
    const auto tail = std::span(left).subspan(silent);
    EXPECT_LT(test::peak_abs(tail), 1e-4);

    for (const char* line :
         {"[Metadata] Connected to orvenna_velutone\n", "[Metadata] Aurelia Stein — Morgenlicht\n",
          "[Metadata] Das Quintett — Sieben Brücken aus Glas\n", "[Stream] Audio: 48 kHz, device\n",
          "[Stream] Decoding: 44100Hz, 2 ch → output 48000Hz (resampling)\n",
          "[Stream] Sinc resampler: 44100→48000 Hz (ratio 1.0884)\n", "[Metadata] Stopped\n",
          "[Stream] HTTP thread stopped\n", "[Stream] Decoder thread stopped\n"})
        EXPECT_EQ(occurrences(lines, line), 1) << line << lines;
    EXPECT_EQ(occurrences(errors, "[Stream]"), 0) << errors;
    EXPECT_EQ(occurrences(errors, "[Metadata]"), 0) << errors;
    // The last song is kept after the stop.
    EXPECT_EQ(metadata::get_now_playing()->dump(),
              R"({"artist":"Das Quintett","title":"Sieben Brücken aus Glas"})");
    // The page was told that the stream plays, and nothing of its end: the page stopped it.
    EXPECT_EQ(states(), std::vector<std::string>{kPlayingState});
}

// Plays the station for a few seconds, stops, and answers the last second of the recording
// (taken before the stop) with what was printed.
struct Played {
    std::vector<float> left, right;
    std::string lines;
};

class LiveStreamFormats : public LiveStream {
  protected:
    Played play_for_a_while() {
        test::CapturedFd out(1);
        const auto answer = play(options());
        EXPECT_TRUE(answer) << answer.error();
        Recording rec(dir, "format", 5000ms);
        const auto sound = rec.audio();
        EXPECT_TRUE(stop());
        Played p{test::channel(sound.samples, 2, 0), test::channel(sound.samples, 2, 1),
                 out.text()};
        EXPECT_GT(p.left.size(), 48000u) << "the recording began too late";
        if (p.left.size() > 48000) {
            p.left.erase(p.left.begin(), p.left.end() - 48000);
            p.right.erase(p.right.begin(), p.right.end() - 48000);
        }
        return p;
    }
};

TEST_F(LiveStreamFormats, OpusAtTheOutputRatePassesThrough) {
    station.control("stream format=opus");
    const Played p = play_for_a_while();
    EXPECT_EQ(
        occurrences(p.lines, "[Stream] Decoding: 48000Hz, 2 ch → output 48000Hz (passthrough)\n"),
        1)
        << p.lines;
    EXPECT_EQ(occurrences(p.lines, "Sinc resampler"), 0) << p.lines;
    EXPECT_GT(test::rms(p.left), 0.05);
    EXPECT_NEAR(test::spectral_peak_hz(p.left, 48000), test::kStationPedalHz, 2.0);
}

TEST_F(LiveStreamFormats, AMonoStreamPlaysOnBothChannelsAlike) {
    station.control("stream format=mono");
    const Played p = play_for_a_while();
    EXPECT_EQ(
        occurrences(p.lines, "[Stream] Decoding: 44100Hz, 1 ch → output 48000Hz (resampling)\n"), 1)
        << p.lines;
    EXPECT_GT(test::rms(p.left), 0.05);
    EXPECT_NEAR(test::spectral_peak_hz(p.left, 48000), test::kStationPedalHz, 2.0);
    float worst = 0;
    for (std::size_t i = 0; i < p.left.size(); ++i)
        worst = std::max(worst, std::abs(p.left[i] - p.right[i]));
    EXPECT_LT(worst, 1e-6f);
}

// The failure table: what `play_stream` answers and what the threads print.
struct Failure {
    const char* name;
    const char* stream;      // the station's stream mode ("" = the default)
    const char* password;    // "" = the right one
    double chunk_timeout_s;  // the HTTP thread's wait per chunk
    const char* answer;      // "" = null
    std::vector<const char*> out_lines;
    std::vector<const char*> err_lines;
    const char* now = "";  // a stream-now action once the start has answered
    // The "stream-state" events: none when the start fails; else "playing", then "ended" with
    // this reason.
    const char* ended = nullptr;
};

class LiveStreamFails : public LiveStream, public testing::WithParamInterface<Failure> {};

TEST_P(LiveStreamFails, AsTheTableSays) {
    const Failure& f = GetParam();
    if (*f.stream)
        station.control(std::string("stream ") + f.stream);
    StreamOptions o = options();
    if (*f.password)
        o.request.password = f.password;
    o.request.chunk_timeout = std::chrono::milliseconds(static_cast<int>(f.chunk_timeout_s * 1000));
    o.buffering_timeout = 2s;
    test::CapturedFd out(1);
    test::CapturedFd err(2);
    const auto answer = play(o);
    if (*f.now)
        station.control(std::string("stream-now ") + f.now);
    // The feed was started before anything could fail and announces the song all the same.
    const bool announced = wait_until([&] { return !songs().empty(); }, 10s);
    // A stream that ends by itself drains the ring and the output first.
    const bool ended = f.out_lines.empty() || wait_for_threads(0, 15s);
    std::this_thread::sleep_for(300ms);
    const std::string lines = out.text();  // failures below are reported after the capture
    const std::string errors = err.text();
    if (*f.answer) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), f.answer);
    } else {
        ASSERT_TRUE(answer) << answer.error();
    }
    EXPECT_TRUE(announced);
    EXPECT_TRUE(ended) << lines << errors;
    for (const char* line : f.out_lines)
        EXPECT_EQ(occurrences(lines, line), 1) << line << lines;
    for (const char* line : f.err_lines)
        EXPECT_EQ(occurrences(errors, line), 1) << line << errors;
    EXPECT_EQ(occurrences(lines, "[Stream] HTTP thread stopped"),
              std::count(f.out_lines.begin(), f.out_lines.end(),
                         std::string_view("[Stream] HTTP thread stopped\n")))
        << lines;
    const auto told = states();
    if (f.ended == nullptr) {
        EXPECT_TRUE(told.empty()) << told.front();
    } else {
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0], kPlayingState);
        EXPECT_EQ(told[1], R"({"message":")" + std::string(f.ended) + R"(","state":"ended"})");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveStreamFails,
    testing::Values(
        Failure{
            "wrong_password", "", "abcdefghi0000", 30, "Stream returned 401 Unauthorized", {}, {}},
        Failure{"server_error",
                "status=500",
                "",
                30,
                "Stream returned 500 Internal Server Error",
                {},
                {}},
        Failure{"too_little_data",
                "limit=100000 after=stall",
                "",
                30,
                "Initial buffering timeout",
                {},
                {}},
        Failure{"end_of_body",
                "limit=270000 after=end",
                "",
                30,
                "",
                {"[Stream] HTTP thread stopped\n", "[Stream] Decoder thread stopped\n"},
                {},
                "",
                "Stream ended"},
        Failure{"stall",
                "limit=270000 after=stall",
                "",
                1.5,
                "",
                {"[Stream] HTTP thread stopped\n", "[Stream] Decoder thread stopped\n"},
                {"[Stream] Timeout\n"},
                "",
                "Timeout"},
        // The reset comes once the start has answered, while the stream plays.
        Failure{"reset",
                "",
                "",
                30,
                "",
                {"[Stream] HTTP thread stopped\n", "[Stream] Decoder thread stopped\n"},
                {"[Stream] Error: \"Recv failure: Connection reset by peer\"\n"},
                "reset",
                "Recv failure: Connection reset by peer"}),
    [](const auto& info) { return std::string(info.param.name); });

// A station that answers 200 with a web page instead of its Ogg stream.
class LiveStreamNotOgg : public LiveStream {
  protected:
    static void SetUpTestSuite() {
        page_dir = std::make_unique<test::TempDir>();
        std::ofstream page(*page_dir / "page.html");
        for (int i = 0; i < 8000; ++i)
            page << "<!DOCTYPE html><html><head><title>Anmeldung</title></head><body><p>Bitte "
                    "melden Sie sich an.</p></body></html>\n";
    }
    static void TearDownTestSuite() { page_dir.reset(); }
    LiveStreamNotOgg() : LiveStream(with_page()) {}
    static test::StationProcess::Options with_page() {
        auto o = test::live_station_options();
        // Sent fast: the decoder reads well into the body before it gives up on it.
        o.audio.push_back("page=" + (*page_dir / "page.html").string() + ":2");
        return o;
    }
    static inline std::unique_ptr<test::TempDir> page_dir;
};

// The start answers once the ring is buffered; the decode thread cannot open the body and ends
// without a line; the HTTP thread reads on until the stop.
TEST_F(LiveStreamNotOgg, PlaysNothingAndReadsOnUntilTheStop) {
    station.control("stream format=page");
    test::SinkRecorder recording(sink_name(), 48000, dir / "not-ogg.wav");
    test::CapturedFd out(1);
    test::CapturedFd err(2);
    const auto answer = play(options());
    const bool decoder_ended = wait_for_threads(1, 10s);
    std::this_thread::sleep_for(1500ms);
    const std::size_t threads_before_stop = running_stream_threads();
    const bool body_open_before_stop = station.wait_for("stream #1 closed", 0ms) < 0;
    const auto silence = recording.stop();
    const auto stopped = stop();
    const bool all_ended = wait_for_threads(0, 3s);
    const bool body_closed = station.wait_for("stream #1 closed", 3s) >= 0;
    const std::string lines = out.text();  // failures below are reported after the capture
    const std::string errors = err.text();

    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nullptr);
    EXPECT_TRUE(decoder_ended) << lines;
    EXPECT_EQ(threads_before_stop, 1u);
    EXPECT_TRUE(body_open_before_stop) << "the HTTP thread stopped reading";
    EXPECT_EQ(stopped.value(), nullptr);
    EXPECT_TRUE(all_ended);
    EXPECT_TRUE(body_closed);
    ASSERT_TRUE(silence);
    EXPECT_LT(test::peak_abs(silence->samples), 1e-4);
    EXPECT_EQ(occurrences(lines, "[Stream] Audio: 48 kHz, device\n"), 1) << lines;
    EXPECT_EQ(occurrences(lines, "[Stream] Decoding"), 0) << lines;
    EXPECT_EQ(occurrences(lines, "[Stream] Decoder thread stopped"), 0) << lines;
    EXPECT_EQ(occurrences(lines, "[Stream] HTTP thread stopped\n"), 1) << lines;
    EXPECT_EQ(occurrences(errors, "[Stream]"), 0) << errors;
    // The page hears of the end at once, with the probe's message, while the body is still read.
    const auto told = states();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], kPlayingState);
    EXPECT_TRUE(told[1].starts_with(R"({"message":")")) << told[1];
    EXPECT_TRUE(told[1].ends_with(R"(","state":"ended"})")) << told[1];
    EXPECT_FALSE(told[1].starts_with(R"({"message":"")")) << told[1];
}

TEST_F(LiveStream, AStopDuringBufferingRejectsTheStart) {
    station.control("stream limit=100000 after=stall");
    auto pending = std::async(std::launch::async, [this] { return play(options()); });
    ASSERT_TRUE(station.wait_for("stream #1 open", 5s) >= 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(stop());
    const auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Stream stopped during buffering");
    EXPECT_TRUE(station.wait_for("stream #1 closed", 3s) >= 0);
}

TEST_F(LiveStream, ANewStreamSoonAfterAStopLeavesNoThreadOfTheOldOne) {
    // The first stream stalls after its burst: its HTTP thread waits for data and its decode
    // thread for the ring, both blind to the flag that the next start clears 300 ms later.
    station.control("stream limit=400000 after=stall");
    ASSERT_TRUE(play(options()));
    std::this_thread::sleep_for(500ms);
    station.control("stream");
    ASSERT_TRUE(play(options()));  // its stop_all_audio sets the flag, pauses 300 ms, clears it
    ASSERT_TRUE(station.wait_for("stream #1 closed", 3s) >= 0);
    ASSERT_TRUE(wait_for_threads(2, 3s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(running_stream_threads(), 2u);  // the new stream's HTTP and decode threads only
    ASSERT_TRUE(stop());
    EXPECT_TRUE(wait_for_threads(0, 3s));
    // The old stream, ended by the new start, tells nothing that the page could take for the
    // new one's end.
    EXPECT_EQ(states(), (std::vector<std::string>{kPlayingState, kPlayingState}));
}

}  // namespace
}  // namespace velutone::stream
