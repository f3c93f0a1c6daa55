// Starts and stops of every kind that overlap, through the command router with the program's own
// bodies, against the loopback station, into the test services' PulseAudio null sink: the start
// or stop called last wins. Every source plays a pure tone of its own, so a recording of the sink
// tells which ones sound; the server's list of sink inputs tells how many of our streams play.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "local/playback.hpp"
#include "metadata.hpp"
#include "ondemand/playback.hpp"
#include "stimmton.hpp"
#include "stream/http_thread.hpp"
#include "stream/mod.hpp"
#include "support/case_name.hpp"
#include "support/process.hpp"
#include "support/router.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"
#include "support/station.hpp"

namespace velutone {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr unsigned kSinkRate = 48000;
// The library's tracks play unshifted at this target; local files play without a source pitch.
constexpr double kLibraryHz = ondemand::kLibraryPitchHz;
// A throttled download: 160 kbit/s, so that the pre-buffer of 256 KiB takes about 13 s.
constexpr int kThrottledBytesPerSecond = 20000;

// The tone each source plays.
struct Tone {
    const char* source;
    double hz;
};
constexpr Tone kTones[] = {{"stream", 300},  {"stimmton", 523}, {"local-a", 600},
                           {"local-b", 700}, {"slow", 800},     {"fast", 900}};

void make(const std::string& command) {
    const auto r = test::run_command(command);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

// The station with the live stream (a 300 Hz tone in Ogg Vorbis) and two library tracks of 60 s,
// "slow" (800 Hz, its download throttled) and "fast" (900 Hz); beside it two local files.
struct Media {
    test::TempDir dir;
    std::unique_ptr<test::StationProcess> station;

    Media() {
        const auto sine = [&](const std::string& file, double hz) {
            make(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 60 sine {} gain -6",
                             (dir / file).string(), hz));
        };
        sine("live.wav", 300);
        make(fmt::format("ffmpeg -v error -y -i {} -c:a libvorbis -q:a 4 {}",
                         (dir / "live.wav").string(), (dir / "live.ogg").string()));
        sine("local-a.flac", 600);
        sine("local-b.flac", 700);
        sine("slow.flac", 800);
        sine("fast.flac", 900);
        test::StationProcess::Options options;
        options.audio = {fmt::format("vorbis={}:60", (dir / "live.ogg").string())};
        station = std::make_unique<test::StationProcess>(options);
        for (const char* track : {"slow", "fast"})
            station->control(fmt::format("track {0} {1}", track, (dir / track).string() + ".flac"));
        station->control(fmt::format("download slow rate={}", kThrottledBytesPerSecond));
    }
};

Media& media() {
    static Media m;
    return m;
}

// The router with the program's bodies, the stream and the library pointed at the station.
std::unique_ptr<test::RouterHarness> make_router() {
    return std::make_unique<test::RouterHarness>([](CommandBodies& b) {
        const test::StationProcess& s = *media().station;
        b.play_ondemand_track = [&s](CommandContext& ctx, std::string url,
                                     std::optional<double> target) {
            ondemand::PlayOptions options;
            options.download.origin = s.origin();
            options.download.ca_bundle = s.ca_bundle();
            return ondemand::play_ondemand_track(ctx, std::move(url), target, options);
        };
        b.play_stream = [&s](CommandContext& ctx) {
            stream::StreamOptions o;
            o.request = stream::StreamRequest{.url = s.origin() + stream::kStreamPath,
                                              .user = "orv",
                                              .password = "loopback-password",
                                              .ca_bundle = s.ca_bundle()};
            o.feed = metadata::FeedOptions{net::wss_address("127.0.0.1:" + std::to_string(s.port()),
                                                            std::string(metadata::kFeedPath),
                                                            s.ca_bundle())};
            return stream::play_velutone_stream(ctx, o);
        };
    });
}

// One call of a case: the command with the source it starts (a local file or a library track),
// sent `after` the previous call was sent (without waiting for its answer), and the answer it
// must get: null, or this message.
struct Call {
    const char* command;
    const char* source;
    std::chrono::milliseconds after;
    const char* rejected = nullptr;
};

Call stream_start(std::chrono::milliseconds after, const char* rejected = nullptr) {
    return {"play_stream", "stream", after, rejected};
}
Call tone_start(std::chrono::milliseconds after, const char* rejected = nullptr) {
    return {"start_stimmton", "stimmton", after, rejected};
}
Call local_start(const char* file, std::chrono::milliseconds after,
                 const char* rejected = nullptr) {
    return {"play_local_track", file, after, rejected};
}
Call library_start(const char* track, std::chrono::milliseconds after,
                   const char* rejected = nullptr) {
    return {"play_ondemand_track", track, after, rejected};
}
Call stop(const char* command, std::chrono::milliseconds after) {
    return {command, "", after};
}

json args_of(const Call& call) {
    const std::string command = call.command;
    if (command == "start_stimmton")
        return {{"hz", 523.0}};
    if (command == "play_local_track")
        return {{"path", (media().dir / call.source).string() + ".flac"},
                {"sourceHz", nullptr},
                {"targetHz", nullptr}};
    if (command == "play_ondemand_track")
        return {{"url", media().station->origin() + "/ondemand/" + call.source},
                {"targetHz", kLibraryHz}};
    return json::object();
}

struct Case {
    const char* name;
    std::vector<Call> calls;
    const char* heard;  // the one source that sounds at the end, or nullptr for none
    const char* closed_download = nullptr;  // a download that the last call ends
};

std::vector<Case> cases() {
    constexpr auto together = 20ms;  // well inside each start's 300 ms pause
    constexpr auto prebuffering = 2000ms;
    const char* const tone_stopped = stimmton::kOvertaken;
    const char* const file_stopped = local::kOvertaken;
    const char* const track_stopped = ondemand::kOvertaken;
    const char* const stream_stopped = "Stream stopped during buffering";
    return {
        {"FourStartsTogetherLeaveTheLastCalled",
         {tone_start(0ms, tone_stopped), local_start("local-a", together, file_stopped),
          local_start("local-b", together, file_stopped), library_start("fast", together)},
         "fast"},
        {"ALocalFileStartedDuringThePrebufferPlaysAlone",
         {library_start("slow", 0ms, track_stopped), local_start("local-a", prebuffering)},
         "local-a",
         "slow"},
        {"ANewerTrackStartedDuringThePrebufferPlaysAlone",
         {library_start("slow", 0ms, track_stopped), library_start("fast", prebuffering)},
         "fast",
         "slow"},
        {"TheToneStartedWhileTheStreamStartsPlaysAlone",
         {stream_start(0ms, stream_stopped), tone_start(together)},
         "stimmton"},
        {"TheStreamStartedLastPlaysAlone",
         {tone_start(0ms, tone_stopped), local_start("local-b", together, file_stopped),
          stream_start(together)},
         "stream"},
        {"StopDuringThePrebufferLeavesNothing",
         {library_start("slow", 0ms, track_stopped), stop("stop_ondemand", prebuffering)},
         nullptr,
         "slow"},
        {"StopOfTheToneDuringItsStartLeavesNothing",
         {tone_start(0ms, tone_stopped), stop("stop_stimmton", together)},
         nullptr},
        {"StopOfTheFileDuringItsStartLeavesNothing",
         {local_start("local-a", 0ms, file_stopped), stop("stop_local", together)},
         nullptr},
        {"StopOfTheStreamDuringItsStartLeavesNothing",
         {stream_start(0ms, stream_stopped), stop("stop_stream", together)},
         nullptr},
        {"AStopOfAnotherKindLeavesTheStartAlone",
         {library_start("fast", 0ms), stop("stop_local", together)},
         "fast"},
    };
}

// How many of our streams on the server are playing (not corked).
int playing_inputs() {
    const auto listing =
        json::parse(test::run_command("pactl -f json list sink-inputs").output, nullptr, false);
    int playing = 0;
    for (const auto& input : listing.is_array() ? listing : json::array()) {
        const auto name = input.value("/properties/application.name"_json_pointer, "");
        if (name == "Orvenna Velutone" && !input.value("corked", true))
            ++playing;
    }
    return playing;
}

// The sources whose tones sound in a second of the sink, with their amplitudes.
struct Heard {
    std::vector<std::string> sources;
    std::string levels;
};
Heard listen(const std::string& name) {
    test::TempDir dir;
    test::SinkRecorder recorder(test::pulse_default_sink(), kSinkRate, dir / (name + ".wav"));
    std::this_thread::sleep_for(1500ms);
    const auto wav = recorder.stop();
    Heard heard;
    if (!wav)
        return heard;
    const auto left = test::channel(wav->samples, 2, 0);
    const auto last =
        std::span<const float>(left).last(std::min<std::size_t>(left.size(), kSinkRate));
    for (const Tone& tone : kTones) {
        const double level = test::tone_amplitude(last, tone.hz, kSinkRate);
        heard.levels += fmt::format(" {}={:.3f}", tone.source, level);
        if (level > 0.05)
            heard.sources.emplace_back(tone.source);
    }
    return heard;
}

class StartOrder : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
        media();
    }
};

TEST_P(StartOrder, TheLastStartOrStopCalledWins) {
    const Case& c = GetParam();
    auto router = make_router();
    const std::size_t log_from = media().station->lines().size();

    std::vector<std::future<CommandResult>> answers;
    for (const Call& call : c.calls) {
        std::this_thread::sleep_for(call.after);
        answers.push_back(std::async(std::launch::async, [&router, &call] {
            return router->call(call.command, args_of(call), 60s);
        }));
    }
    std::vector<std::string> answered;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        const CommandResult answer = answers[i].get();
        answered.push_back(answer ? answer->dump() : answer.error());
        EXPECT_EQ(answered.back(), c.calls[i].rejected != nullptr ? c.calls[i].rejected : "null")
            << c.calls[i].command << " " << c.calls[i].source;
    }

    // Dropped outputs let their streams go within about 100 ms.
    int playing = playing_inputs();
    const int wanted = c.heard != nullptr ? 1 : 0;
    for (const auto until = Clock::now() + 2s; playing != wanted && Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        playing = playing_inputs();
    }
    const Heard heard = listen(c.name);
    std::cout << fmt::format("[order] {}: heard [{}], our streams playing {}, answers [{}];{}\n",
                             c.name, fmt::join(heard.sources, ", "), playing,
                             fmt::join(answered, " | "), heard.levels);
    EXPECT_EQ(playing, wanted);
    if (c.heard != nullptr)
        EXPECT_EQ(heard.sources, std::vector<std::string>{c.heard}) << heard.levels;
    else
        EXPECT_TRUE(heard.sources.empty()) << heard.levels;
    if (c.closed_download != nullptr) {
        const auto closed = fmt::format("download {} closed", c.closed_download);
        EXPECT_GE(media().station->wait_for(closed, 5s, log_from), 0) << "the download runs on";
    }
}

INSTANTIATE_TEST_SUITE_P(Overlapping, StartOrder, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds the on-demand slot's lock for `hold` from a task of the router's runtime, as a slow stop
// of a library track does; answers once the lock is held.
std::future<void> hold_ondemand_slot(test::RouterHarness& router, std::chrono::milliseconds hold) {
    auto held = std::make_shared<std::promise<void>>();
    auto is_held = held->get_future();
    auto slot = router.state().ondemand_session;
    auto task = [](decltype(slot) slot, std::shared_ptr<std::promise<void>> held,
                   std::chrono::milliseconds hold) -> runtime::Task<void> {
        auto access = co_await slot->lock();
        held->set_value();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, hold);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
    auto released = boost::asio::co_spawn(router.runtime().executor(), task(slot, held, hold),
                                          boost::asio::use_future);
    is_held.wait();
    return released;
}

// Keeps every core busy for `span` from a crowd of spinning threads, as a busy machine does, so
// that the threads of two starts that run neck and neck are preempted in between their steps.
class BusyMachine {
  public:
    explicit BusyMachine(std::chrono::milliseconds span) {
        const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
        const auto until = Clock::now() + span;
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([until] {
                while (Clock::now() < until) {
                }
            });
    }
    ~BusyMachine() {
        for (auto& t : threads_)
            t.join();
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

  private:
    std::vector<std::thread> threads_;
};

// Waits until `wanted` of our streams play, for at most `timeout`; answers how many do.
int wait_for_playing(int wanted, std::chrono::milliseconds timeout) {
    int playing = playing_inputs();
    for (const auto until = Clock::now() + timeout; playing != wanted && Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        playing = playing_inputs();
    }
    return playing;
}

// Two stream starts 100 ms apart (a double click) that both wait behind a slow stop and leave
// `stop_all_audio` together, on a busy machine: every time, the later one plays and the earlier
// one gives way.
TEST(StreamStarts, OfTwoThatLeaveTheirStopTogetherTheLaterPlays) {
    VELUTONE_NEED_SOUND_SERVER();
    media();
    auto router = make_router();
    constexpr int kRuns = 20;
    int later_played = 0;
    for (int run = 1; run <= kRuns; ++run) {
        auto released = hold_ondemand_slot(*router, 800ms);
        auto earlier = router->start("play_stream");
        std::this_thread::sleep_for(100ms);
        auto later = router->start("play_stream");
        std::this_thread::sleep_for(450ms);  // both wait behind the held lock now
        {
            const BusyMachine busy(400ms);  // from before the lock's release to past both starts
            released.wait();
        }
        const auto answer_of = [](std::future<CommandResult>& f) -> std::string {
            if (f.wait_for(30s) != std::future_status::ready)
                return "no answer";
            const CommandResult r = f.get();
            return r ? r->dump() : r.error();
        };
        const std::string first = answer_of(earlier);
        const std::string second = answer_of(later);
        const int playing = wait_for_playing(1, 2s);
        const Heard heard = listen(fmt::format("double-start-{}", run));
        const bool ok = first == "Stream stopped during buffering" && second == "null" &&
                        playing == 1 && heard.sources == std::vector<std::string>{"stream"};
        later_played += ok ? 1 : 0;
        std::cout << fmt::format(
            "[double start] run {}: answers [{} | {}], our streams playing {}, "
            "heard [{}];{}\n",
            run, first, second, playing, fmt::join(heard.sources, ", "), heard.levels);
        router->call("stop_stream");
        wait_for_playing(0, 3s);
    }
    EXPECT_EQ(later_played, kRuns);
}

}  // namespace
}  // namespace velutone
