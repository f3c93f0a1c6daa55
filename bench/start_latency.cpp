// Start-to-sound of every start command, measured at the sink: in one process, rounds of
// start_stimmton, play_local_track (FLAC and m4a), play_ondemand_track and play_stream through the
// command router, each followed by its stop and a pause, and of `paplay` on the same sink. Each
// start is timed from the call to the first sample above -40 dBFS on the sink's monitor.
//
// The monitor is recorded continuously with parec at its default latency, so that the recording
// leaves the sink's own latency alone (a low-latency recorder would keep the sink from rendering
// ahead while idle, which is what a start has to wait for). Every block parec delivers is
// timestamped on arrival, and its frames are dated back from there at the sink's rate.
//
// Run through bench/start_latency.sh (private PulseAudio with a null sink at 48000 Hz).
// Usage: start_latency [ROUNDS] [PAUSE_MS]   (defaults 20 and 2000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "commands.hpp"
#include "metadata.hpp"
#include "ondemand/playback.hpp"
#include "runtime/runtime.hpp"
#include "stream/http_thread.hpp"
#include "stream/mod.hpp"
#include "support/process.hpp"
#include "support/sink_recorder.hpp"
#include "support/station.hpp"
#include "support/station_audio.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velutone::test::run_command;

constexpr unsigned kRate = 48000;
constexpr unsigned kBlockFrames = 48;  // the recording is kept as the peak of each 1 ms
constexpr float kThreshold = 0.01f;    // -40 dBFS

double seconds_of(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// parec on the sink's monitor (raw float32 stereo) into a pipe, read on a thread of its own.
class MonitorClock {
  public:
    explicit MonitorClock(const std::string& sink) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const std::string device = "--device=" + sink + ".monitor";
        std::vector<std::string> args{"parec",        device,        "--raw", "--format=float32le",
                                      "--rate=48000", "--channels=2"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start parec");
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { read_all(); });
    }
    ~MonitorClock() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        reader_.join();
        close(fd_);
    }

    // Seconds from `call` to the first sample above the threshold played after it; nullopt when
    // none came within `limit`.
    std::optional<double> first_sound_after(Clock::time_point call, std::chrono::seconds limit) {
        const double from = seconds_of(call);
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                for (; scanned_ < blocks_.size(); ++scanned_) {
                    const Block& b = blocks_[scanned_];
                    const double at = b.played + static_cast<double>(b.first_loud) / kRate;
                    if (b.peak > kThreshold && at >= from)
                        return at - from;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

  private:
    struct Block {
        float peak = 0;
        unsigned first_loud = 0;  // frame of the first sample above the threshold
        double played = 0;        // steady-clock seconds of the block's first frame
    };

    // Every delivery arrives just after its last frame has played (the sink's monitor holds
    // back what the sink has rendered ahead): a block's frames are dated back from the arrival.
    void read_all() {
        std::vector<float> buffer(8192);

        for (;;) {
            const ssize_t n = read(fd_, buffer.data(), buffer.size() * sizeof(float));
            if (n <= 0)
                return;
            const double arrived = seconds_of(Clock::now());
            const std::size_t samples = static_cast<std::size_t>(n) / sizeof(float);
            std::lock_guard lock(mutex_);
            pending_.insert(pending_.end(), buffer.begin(),
                            buffer.begin() + static_cast<std::ptrdiff_t>(samples));
            const std::size_t frames = pending_.size() / 2;
            std::size_t f = 0;
            for (; f + kBlockFrames <= frames; f += kBlockFrames) {
                Block b;
                b.played = arrived - static_cast<double>(frames - f) / kRate;
                b.first_loud = kBlockFrames;
                for (unsigned i = 0; i < kBlockFrames; ++i) {
                    const float v = std::max(std::fabs(pending_[2 * (f + i)]),
                                             std::fabs(pending_[2 * (f + i) + 1]));
                    b.peak = std::max(b.peak, v);
                    if (v > kThreshold && b.first_loud == kBlockFrames)
                        b.first_loud = i;
                }
                blocks_.push_back(b);
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(2 * f));
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<float> pending_;  // frames short of a whole block
    std::vector<Block> blocks_;
    std::size_t scanned_ = 0;
};

struct StartCommand {
    std::string label;
    std::string start;
    nlohmann::json args;
    std::string stop;
};

class Bench {
  public:
    Bench() {
        make_fixtures();
        station_.control("track tone " + (dir_ / "tone.flac").string());
        auto bodies = velutone::production_command_bodies();
        const std::string origin = station_.origin();
        const std::string ca = station_.ca_bundle();
        const std::string password = station_options_.password;
        const std::uint16_t port = station_.port();
        bodies.play_stream = [=](velutone::CommandContext& ctx) {
            velutone::stream::StreamOptions o;
            o.request =
                velutone::stream::StreamRequest{.url = origin + velutone::stream::kStreamPath,
                                                .user = "orv",
                                                .password = password,
                                                .ca_bundle = ca};
            o.feed = velutone::metadata::FeedOptions{
                velutone::net::wss_address("127.0.0.1:" + std::to_string(port),
                                           std::string(velutone::metadata::kFeedPath), ca)};
            return velutone::stream::play_velutone_stream(ctx, o);
        };
        bodies.play_ondemand_track = [=](velutone::CommandContext& ctx, std::string url,
                                         std::optional<double> target_hz) {
            velutone::ondemand::PlayOptions o;
            o.download.origin = origin;
            o.download.ca_bundle = ca;
            return velutone::ondemand::play_ondemand_track(ctx, std::move(url), target_hz, o);
        };
        router_.emplace(velutone::CommandContext{runtime_, state_, [](auto, auto) {}},
                        std::move(bodies));
    }
    ~Bench() { runtime_.block_on(state_.stop_all_audio(velutone::SourceKind::stimmton)); }

    std::vector<StartCommand> commands() const {
        const auto local = [&](const char* file) {
            return nlohmann::json{
                {"path", (dir_ / file).string()}, {"sourceHz", 440.0}, {"targetHz", 432.0}};
        };
        return {
            {"start_stimmton", "start_stimmton", {{"hz", 440.0}}, "stop_stimmton"},
            {"play_local_track (FLAC)", "play_local_track", local("tone.flac"), "stop_local"},
            {"play_local_track (m4a)", "play_local_track", local("tone.m4a"), "stop_local"},
            {"play_ondemand_track",
             "play_ondemand_track",
             {{"url", station_.origin() + "/ondemand/tone"}, {"targetHz", 432.0}},
             "stop_ondemand"},
            {"play_stream", "play_stream", nlohmann::json::object(), "stop_stream"},
        };
    }

    // Starts `c`, answers its start-to-sound in seconds, lets it play a moment and stops it.
    std::optional<double> round(MonitorClock& monitor, const StartCommand& c) {
        const auto call = Clock::now();
        const auto answer = route(c.start, c.args);
        if (!answer || !*answer) {
            std::fprintf(stderr, "%s failed: %s\n", c.start.c_str(),
                         answer ? answer->error().c_str() : "no answer");
            return std::nullopt;
        }
        const auto sound = monitor.first_sound_after(call, 10s);
        std::this_thread::sleep_for(500ms);
        (void)route(c.stop, nlohmann::json::object());
        return sound;
    }

    std::optional<double> paplay_round(MonitorClock& monitor, const std::string& sink) {
        const auto call = Clock::now();
        velutone::test::BackgroundProcess player(
            {"paplay", "--device=" + sink, (dir_ / "paplay.wav").string()});
        const auto sound = monitor.first_sound_after(call, 10s);
        (void)player.wait_for(5000);
        return sound;
    }

  private:
    std::optional<velutone::CommandResult> route(const std::string& name, nlohmann::json args) {
        auto answer = std::make_shared<std::promise<velutone::CommandResult>>();
        auto future = answer->get_future();
        router_->route(name, std::move(args),
                       [answer](velutone::CommandResult r) { answer->set_value(std::move(r)); });
        if (future.wait_for(30s) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    // An 8 s sine at 440 Hz (44.1 kHz) as FLAC and m4a for the sources, 1 s at 48 kHz for paplay.
    void make_fixtures() {
        const auto d = dir_.path().string();
        const std::string ff = "ffmpeg -nostdin -loglevel error -y -i " + d + "/long.wav ";
        for (const std::string& command :
             {"sox -q -n -r 44100 -c 2 -b 16 " + d + "/long.wav synth 8 sine 440 vol 0.5",
              ff + d + "/tone.flac", ff + "-c:a aac -b:a 128k " + d + "/tone.m4a",
              "sox -q -n -r 48000 -c 2 -b 16 " + d + "/paplay.wav synth 1 sine 440 vol 0.5"})
            if (run_command(command).exit_code != 0)
                throw std::runtime_error("fixture failed: " + command);
    }

    velutone::test::TempDir dir_;
    velutone::test::StationProcess::Options station_options_ =
        velutone::test::live_station_options();
    velutone::test::StationProcess station_{station_options_};
    velutone::AppState state_;
    velutone::runtime::Runtime runtime_{4, 2};  // after what its tasks touch: it is joined first
    std::optional<velutone::CommandRouter> router_;
};

void print_row(const std::string& label, std::vector<double> ms, std::size_t missed) {
    if (ms.empty()) {
        std::printf("%-26s  no sound (%zu missed)\n", label.c_str(), missed);
        return;
    }
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    const double median =
        ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("%-26s  n=%2zu  first %6.0f  median %6.0f  max %6.0f ms%s\n", label.c_str(),
                ms.size(), first, median, ms.back(),
                missed ? (" (" + std::to_string(missed) + " without sound)").c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const auto pause = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 2000);
    const std::string sink = velutone::test::pulse_default_sink();
    if (sink.empty()) {
        std::fprintf(stderr, "no PulseAudio sink (run bench/start_latency.sh)\n");
        return 1;
    }
    Bench bench;
    MonitorClock monitor(sink);
    std::this_thread::sleep_for(3s);  // the recording's clock settles on its first blocks

    const auto commands = bench.commands();
    std::map<std::string, std::vector<double>> ms;
    std::map<std::string, std::size_t> missed;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& c : commands) {
            const auto s = bench.round(monitor, c);
            s ? ms[c.label].push_back(*s * 1000) : void(++missed[c.label]);
            std::fprintf(stderr, "[bench] round %d %s: %s\n", r, c.label.c_str(),
                         s ? std::to_string(static_cast<int>(*s * 1000)).c_str() : "no sound");
            std::this_thread::sleep_for(pause);
        }
        const auto s = bench.paplay_round(monitor, sink);
        s ? ms["paplay"].push_back(*s * 1000) : void(++missed["paplay"]);
        std::this_thread::sleep_for(pause);
    }
    std::printf("start to first sound at the sink, %d rounds, %lld ms pause after each stop\n",
                rounds, static_cast<long long>(pause.count()));
    for (const auto& c : commands)
        print_row(c.label, ms[c.label], missed[c.label]);
    print_row("paplay", ms["paplay"], missed["paplay"]);
    return 0;
}
