// The playback chain of a retuned local file without the output: decode (FFmpeg), extract,
// pitch-shift by -31.77 cents, duplicate mono to stereo, convert to 192 kHz, flush both. One
// iteration is the whole file named by VELUTONE_CHAIN_FILE (bench/chain_vs_sox.sh sets it).
// "x_realtime" is seconds of audio per second of wall time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "audio/decoder.hpp"
#include "audio/resampler.hpp"
#include "pitch/shifter.hpp"

namespace {

using namespace velutone;

constexpr std::uint32_t kOutputRate = 192000;
constexpr double kCents = -31.77;

std::vector<std::int32_t> to_stereo(std::vector<std::int32_t> samples, std::uint16_t channels) {
    if (channels != 1)
        return samples;
    std::vector<std::int32_t> out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[2 * i] = out[2 * i + 1] = samples[i];
    return out;
}

// Runs the chain over `path`; answers the seconds of audio, or an error.
std::expected<double, std::string> run_chain(const std::string& path) {
    auto file = audio::FileSource::open(path);
    if (!file)
        return std::unexpected(file.error());
    auto probe = audio::probe_and_open(audio::MediaSourceStream(std::move(*file)), "flac");
    if (!probe)
        return std::unexpected(probe.error());
    pitch::PitchShifter shifter(probe->channels, probe->sample_rate, kCents);
    std::optional<audio::SincResampler> resampler;
    if (probe->sample_rate != kOutputRate)
        resampler.emplace(probe->sample_rate, kOutputRate, 2);
    std::size_t out_samples = 0;
    auto finish = [&](std::vector<std::int32_t> s) {
        s = to_stereo(std::move(s), probe->channels);
        if (resampler)
            s = resampler->process(s);
        out_samples += s.size();
        benchmark::DoNotOptimize(s.data());
    };
    for (;;) {
        auto packet = probe->format.next_packet();
        if (!packet)
            return std::unexpected(packet.error());
        if (!*packet)
            break;
        auto buffer = probe->decoder.decode(**packet);
        if (!buffer)
            return std::unexpected(buffer.error());
        auto samples = audio::extract_pcm_samples(*buffer);
        if (!samples)
            return std::unexpected(samples.error());
        if (samples->empty())
            continue;
        finish(shifter.process(*samples));
    }
    finish(shifter.flush());
    if (resampler)
        out_samples += resampler->flush().size();
    return static_cast<double>(out_samples) / 2.0 / kOutputRate;
}

void BM_DecodeShiftResample(benchmark::State& state) {
    const char* path = std::getenv("VELUTONE_CHAIN_FILE");
    if (path == nullptr) {
        state.SkipWithError("set VELUTONE_CHAIN_FILE to an audio file");
        return;
    }
    // The shifter and resampler print one line each per run; keep them out of the table.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    double seconds = 0;
    std::string error;
    for (auto _ : state) {
        auto done = run_chain(path);
        if (!done) {
            error = done.error();
            break;
        }
        seconds += *done;
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["audio_s"] = seconds / static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeShiftResample)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
