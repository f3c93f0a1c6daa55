// SincResampler::process and PitchShifter::process on one second of stereo audio per iteration,
// fed in decoder-sized packets. The "x_realtime" counter is seconds of audio per second of CPU.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "audio/resampler.hpp"
#include "pitch/shifter.hpp"

namespace {

using velutone::audio::SincResampler;
using velutone::pitch::PitchShifter;

// Counted in frames, so one stereo packet is 8,192 interleaved samples.
constexpr std::size_t kPacketFrames = 4096;

// Answers interleaved L,R samples, truncating rate × seconds to whole frames. For 44,100 Hz and
// 1.0 s that is 44,100 frames, or 88,200 values. Each channel peaks at most at 0.5 of full scale,
// which keeps the int32 casts in range.
std::vector<std::int32_t> stereo_music(std::uint32_t rate, double seconds) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<std::int32_t> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double l = 0.3 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                         0.2 * std::sin(2 * std::numbers::pi * 1234.5 * t);
        const double r = 0.3 * std::sin(2 * std::numbers::pi * 660.0 * t) +
                         0.2 * std::sin(2 * std::numbers::pi * 3210.0 * t);
        out[2 * i] = static_cast<std::int32_t>(l * 2147483647.0);
        out[2 * i + 1] = static_cast<std::int32_t>(r * 2147483647.0);
    }
    return out;
}

// Keeps the creation lines out of the benchmark's table.
template <typename Make>
auto quietly(Make make) {
    // Flushing first sends text already buffered to the real stdout instead of losing it to
    // /dev/null.
    std::fflush(stdout);
    // The duplicate of descriptor 1 is what restores stdout afterwards. The /dev/null descriptor
    // can be closed right after dup2, because descriptor 1 then holds its own reference to it.
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    auto made = make();
    // The second flush pushes anything make() printed into /dev/null before descriptor 1 is
    // switched back.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return made;
}

void BM_SincResamplerProcess(benchmark::State& state) {
    const auto in_rate = static_cast<std::uint32_t>(state.range(0));
    const auto out_rate = static_cast<std::uint32_t>(state.range(1));
    const auto input = stereo_music(in_rate, 1.0);
    // Built once, outside the timed loop, so the resampler's state carries on from one iteration
    // to the next, as it would across consecutive packets.
    auto resampler = quietly([&] { return SincResampler(in_rate, out_rate, 2); });
    std::size_t produced = 0;
    for (auto _ : state) {
        // The last packet is short. At 44,100 Hz: 88,200 samples make 10 full packets of 8,192 and
        // one of 6,280 samples (3,140 frames).
        for (std::size_t pos = 0; pos < input.size(); pos += kPacketFrames * 2) {
            const std::size_t n = std::min(kPacketFrames * 2, input.size() - pos);
            auto out = resampler.process(std::span(input).subspan(pos, n));
            produced += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    // Every iteration feeds exactly one second of audio, so the iteration count taken as a rate
    // gives seconds of audio per second.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Divides the total by 2 channels and by the number of iterations: the average count of output
    // frames per second of input.
    state.counters["out_frames"] = static_cast<double>(produced / 2 / state.iterations());
}
BENCHMARK(BM_SincResamplerProcess)
    ->Args({44100, 48000})
    ->Args({44100, 192000})
    ->Args({48000, 192000})
    ->Args({96000, 48000})
    ->Unit(benchmark::kMillisecond);

void BM_PitchShifterProcess(benchmark::State& state) {
    // The argument is cents × 100, so -3177 becomes -31.77 cents.
    const double cents = static_cast<double>(state.range(0)) / 100.0;
    const auto input = stereo_music(44100, 1.0);
    // Two channels at 44,100 Hz match the layout and rate that stereo_music produced above.
    auto shifter = quietly([&] { return PitchShifter(2, 44100, cents); });
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < input.size(); pos += kPacketFrames * 2) {
            const std::size_t n = std::min(kPacketFrames * 2, input.size() - pos);
            auto out = shifter.process(std::span(input).subspan(pos, n));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Cents × 100: −31.77 (432 Hz from 440 Hz), +100, and the bypass.
BENCHMARK(BM_PitchShifterProcess)->Arg(-3177)->Arg(10000)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
