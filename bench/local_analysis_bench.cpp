// Analysing a folder of the user's own music while a local track plays: 20 ten-minute FLAC files
// (an A-major chord at A4 = 440 Hz over soft pink noise, made once with sox into the temporary
// folder and kept there) go through `analyze_local_track`, all at once, on the runtime's pool for
// blocking work, while the first of them plays retuned from 440 to 432 Hz through the sound
// server's default sink. The sink's monitor is recorded with parec during the whole run; a
// dropout is a run of at least 0.5 ms of digital silence on both channels between the first and
// the last sounding frame (an underrun anywhere between the decode thread and the sink shows as
// one).
//
// Needs a sound server: run it through bench/local_analysis_bench.sh, which starts the private
// PulseAudio with its null sink.
//
// Counters: wall_s (all 20 analyses, from the first start to the last answer), per_file_s
// (wall_s / 20), failed (analyses that answered an error), min_hz/max_hz (the analysed concert
// pitches), recorded_s (sounding time recorded), dropouts, longest_dropout_ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "local/commands.hpp"
#include "local/playback.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace velutone;

constexpr int kFiles = 20;
constexpr int kMinutes = 10;
constexpr unsigned kRecordRate = 48000;
constexpr std::size_t kMinDropoutFrames = kRecordRate / 2000;  // 0.5 ms

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// The folder of test files, made when missing (three sox runs at a time).
fs::path music_folder() {
    const fs::path dir = fs::temp_directory_path() / "velutone-bench-local";
    fs::create_directories(dir);
    std::vector<fs::path> missing;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = dir / fmt::format("track{:02}.flac", i);
        if (!fs::exists(file) || fs::file_size(file) < (1u << 20))
            missing.push_back(file);
    }
    for (std::size_t first = 0; first < missing.size(); first += 3) {
        std::vector<std::thread> makers;
        for (std::size_t i = first; i < std::min(first + 3, missing.size()); ++i) {
            makers.emplace_back([file = missing[i]] {
                const std::string cmd = fmt::format(
                    "sox -n -r 44100 -c 2 -b 16 {}.tmp.flac synth {} sine 220 sine 440 "
                    "sine 554.37 sine 659.26 pinknoise remix 1,2,3,4,5 1,2,3,4,5 gain -n -6 "
                    "2>/dev/null && mv {}.tmp.flac {}",
                    file.string(), kMinutes * 60, file.string(), file.string());
                if (std::system(cmd.c_str()) != 0)
                    fail("could not make " + file.string());
            });
        }
        for (auto& m : makers)
            m.join();
    }
    return dir;
}

// parec on the default sink's monitor, raw float32 stereo into a file; stopped by its pid.
class MonitorRecording {
  public:
    explicit MonitorRecording(fs::path file) : file_(std::move(file)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const std::string rate = fmt::format("--rate={}", kRecordRate);
        std::vector<std::string> args = {
            "parec", "-d",           "@DEFAULT_MONITOR@", "--raw", "--format=float32le",
            rate,    "--channels=2", "--latency-msec=10"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) != 0)
            fail("could not start parec");
        posix_spawn_file_actions_destroy(&actions);
    }
    // Ends the recording; answers the interleaved samples.
    std::vector<float> stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        std::ifstream in(file_, std::ios::binary);
        std::vector<float> samples(fs::file_size(file_) / sizeof(float));
        in.read(reinterpret_cast<char*>(samples.data()),
                static_cast<std::streamsize>(samples.size() * sizeof(float)));
        return samples;
    }

  private:
    fs::path file_;
    pid_t pid_ = -1;
};

struct Dropouts {
    double sounding_s = 0;
    int count = 0;
    double longest_ms = 0;
    std::vector<std::pair<double, double>> where;  // (seconds after the first sound, ms)
};

Dropouts find_dropouts(const std::vector<float>& samples) {
    const std::size_t frames = samples.size() / 2;
    auto silent = [&](std::size_t f) {
        return std::abs(samples[2 * f]) < 1e-7f && std::abs(samples[2 * f + 1]) < 1e-7f;
    };
    std::size_t first = 0;
    while (first < frames && silent(first))
        ++first;
    std::size_t last = frames;
    while (last > first && silent(last - 1))
        --last;
    Dropouts d;
    d.sounding_s = static_cast<double>(last - first) / kRecordRate;
    std::size_t run = 0;
    for (std::size_t f = first; f <= last; ++f) {
        if (f < last && silent(f)) {
            ++run;
            continue;
        }
        if (run >= kMinDropoutFrames) {
            ++d.count;
            const double ms = 1000.0 * static_cast<double>(run) / kRecordRate;
            d.longest_ms = std::max(d.longest_ms, ms);
            d.where.emplace_back(static_cast<double>(f - run - first) / kRecordRate, ms);
        }
        run = 0;
    }
    return d;
}

// One local track playing to the default sink while its monitor is recorded.
class RecordedPlayback {
  public:
    explicit RecordedPlayback(const std::string& file)
        : recording_(fs::temp_directory_path() / "velutone-bench-local.raw") {
        auto started = rt.block_on(local::play_local_track(context, file, 440.0, 432.0));
        if (!started)
            fail("play_local_track: " + started.error());
        for (int i = 0; i < 100 && position_ms() < 1000; ++i)
            std::this_thread::sleep_for(50ms);  // playing before the load begins
    }
    // A second more of sound, then the stop; answers the dropouts of the whole recording.
    Dropouts finish(const char* what) {
        std::this_thread::sleep_for(1s);
        rt.block_on(app.stop_local());
        std::this_thread::sleep_for(300ms);
        Dropouts d = find_dropouts(recording_.stop());
        for (const auto& [at, ms] : d.where)
            std::printf("%s: dropout at %.3f s, %.1f ms\n", what, at, ms);
        return d;
    }

    runtime::Runtime rt;  // the program's pools
    AppState app;
    CommandContext context{rt, app, [](std::string_view, nlohmann::json) {}};

  private:
    std::uint64_t position_ms() {
        const auto pos = rt.block_on(get_local_position(context));
        if (!pos || pos->is_null())
            return 0;
        return (*pos)["position_ms"].get<std::uint64_t>();
    }

    MonitorRecording recording_;
};

void report(benchmark::State& state, const Dropouts& d) {
    state.counters["recorded_s"] = d.sounding_s;
    state.counters["dropouts"] = d.count;
    state.counters["longest_dropout_ms"] = d.longest_ms;
}

std::vector<std::string> music_files() {
    const fs::path folder = music_folder();
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i)
        files.push_back((folder / fmt::format("track{:02}.flac", i)).string());
    return files;
}

void BM_AnalyseFolderWhilePlaying(benchmark::State& state) {
    const auto files = music_files();
    for (auto _ : state) {
        RecordedPlayback playback(files[0]);
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::future<CommandResult>> answers;
        for (const auto& file : files)
            answers.push_back(boost::asio::co_spawn(
                playback.rt.executor(), local::analyze_local_track(playback.context, file),
                boost::asio::use_future));
        int failed = 0;
        double min_hz = 1e9, max_hz = 0;
        for (auto& a : answers) {
            const CommandResult r = a.get();
            if (!r) {
                ++failed;
                std::fprintf(stderr, "analysis failed: %s\n", r.error().c_str());
                continue;
            }
            const double hz = (*r)["kammerton_hz"].get<double>();
            min_hz = std::min(min_hz, hz);
            max_hz = std::max(max_hz, hz);
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const Dropouts d = playback.finish("with analyses");

        state.SetIterationTime(wall);
        state.counters["wall_s"] = wall;
        state.counters["per_file_s"] = wall / kFiles;
        state.counters["failed"] = failed;
        state.counters["min_hz"] = min_hz;
        state.counters["max_hz"] = max_hz;
        report(state, d);
    }
}
BENCHMARK(BM_AnalyseFolderWhilePlaying)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same playback for a comparable time without the analyses: what the machine and the sound
// server give on their own.
void BM_PlayAlone(benchmark::State& state) {
    const auto files = music_files();
    for (auto _ : state) {
        RecordedPlayback playback(files[0]);
        std::this_thread::sleep_for(6s);
        state.SetIterationTime(6.0);
        report(state, playback.finish("alone"));
    }
}
BENCHMARK(BM_PlayAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
