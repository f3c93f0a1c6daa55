// Memory of an on-demand track while it downloads and plays: the whole download stays in memory
// for the session's life, and nothing else should grow with the track's length.
//
// A 60-minute FLAC (made once with sox into the temporary folder and kept there) is "downloaded"
// by the download thread from the tests' loopback station over HTTPS, as a track of the station's
// library is, and decoded by the on-demand decode thread at 432 Hz into a chunk channel that is
// drained as fast as chunks come (no device: the hour takes a minute or two, not an hour). The
// process's resident memory is sampled every 50 ms.
//
// Counters: file_MiB (the download), rss_growth_MiB (resident memory at the end, over what it was
// before the download began, with the download still held), peak_growth_MiB (the highest sample
// over the same base), growth_per_file (rss_growth / file size; about 1 means "the file and no
// more"), audio_s_per_s (decoding speed).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "audio/chunk_channel.hpp"
#include "ondemand/download.hpp"
#include "ondemand/download_bytes.hpp"
#include "ondemand/playback.hpp"
#include "support/station.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace velutone;

constexpr int kMinutes = 60;

double resident_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stod(line.substr(6)) / 1024.0;  // kB
        }
    }
    return 0.0;
}

// 60 minutes of 44.1 kHz stereo pink noise: FLAC cannot shrink it much, so the file has about
// the size of an hour of music.
fs::path long_track() {
    const fs::path path = fs::temp_directory_path() / "velutone-bench-60min.flac";
    if (fs::exists(path) && fs::file_size(path) > 50u << 20) {
        return path;
    }
    const std::string cmd =
        fmt::format("sox -n -r 44100 -c 2 -b 16 {1} synth {0} pinknoise gain -12 2>/dev/null",
                    kMinutes * 60, path.string());
    if (std::system(cmd.c_str()) != 0 || !fs::exists(path)) {
        std::fprintf(stderr, "could not make %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

// Downloads and decodes `path` once; answers the seconds it took.
double play_once(const test::StationProcess& station, double* peak_mib, double* end_mib) {
    auto bytes = std::make_shared<ondemand::DownloadBytes>();
    auto shared = std::make_shared<PlaybackShared>();
    std::shared_ptr<const std::atomic<bool>> stopped(shared, &shared->stopped);
    auto [sender, receiver] = audio::make_chunk_channel();

    std::atomic<bool> closed{false};
    std::thread drain([&closed, r = std::move(receiver)]() mutable {
        audio::AudioChunk chunk;
        for (;;) {
            const auto status = r.try_receive(chunk);
            if (status == audio::ChunkReceiver::Status::disconnected) {
                break;
            }
            if (status == audio::ChunkReceiver::Status::empty) {
                std::this_thread::sleep_for(1ms);
            }
        }
        closed = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto download =
        ondemand::start_download(station.origin() + "/ondemand/hour", bytes, stopped,
                                 {.origin = station.origin(), .ca_bundle = station.ca_bundle()});
    if (!download) {
        std::fprintf(stderr, "%s\n", download.error().c_str());
        std::exit(1);
    }
    std::thread decode([bytes, shared, s = std::move(sender)]() mutable {
        (void)ondemand::decode_download(bytes,
                                        {std::move(s), shared, ondemand::cents_to(432.0), 48000});
    });
    while (!closed) {
        *peak_mib = std::max(*peak_mib, resident_mib());
        std::this_thread::sleep_for(50ms);
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shared->stopped = true;  // ends the drain wait, which would follow the clock for an hour
    decode.join();
    download->join();
    drain.join();
    *end_mib = resident_mib();
    *peak_mib = std::max(*peak_mib, *end_mib);
    benchmark::DoNotOptimize(bytes->size());
    return took;
}

void BM_OnDemandMemory60Minutes(benchmark::State& state) {
    const fs::path path = long_track();
    const double file_mib = static_cast<double>(fs::file_size(path)) / (1 << 20);
    test::StationProcess station;
    station.control("track hour " + path.string());
    double base = 0, peak = 0, end = 0, took = 0;
    for (auto _ : state) {
        base = resident_mib();
        peak = base;
        took = play_once(station, &peak, &end);
    }
    state.counters["file_MiB"] = file_mib;
    state.counters["rss_growth_MiB"] = end - base;
    state.counters["peak_growth_MiB"] = peak - base;
    state.counters["growth_per_file"] = (end - base) / file_mib;
    state.counters["audio_s_per_s"] = kMinutes * 60 / took;
}
BENCHMARK(BM_OnDemandMemory60Minutes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
