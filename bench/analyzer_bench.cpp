// Concert-pitch analysis of a 10 s window at 44.1 kHz (214 frames of the direct-form difference
// function): single-threaded, on every hardware thread, and the scalar direct form for scale.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "pitch/analyzer.hpp"
#include "pitch/yin.hpp"

namespace {

using namespace velutone::pitch;

// Built on the first call and kept as a function-local static, so both benchmarks read the same
// 441,000 samples (10 s at 44.1 kHz) and never time their generation. The two sines are 432 Hz and
// 648 Hz, a 3:2 pair at amplitudes 0.3 and 0.2.
const std::vector<float>& ten_seconds() {
    static const std::vector<float> samples = [] {
        std::vector<float> x(441'000);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / 44'100.0;
            x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 432.0 * t) +
                                      0.2 * std::sin(2 * std::numbers::pi * 648.0 * t));
        }
        return x;
    }();
    return samples;
}

void BM_AnalyzeTenSeconds(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        auto deviations = frame_deviations(ten_seconds(), 44'100.0, threads);
        // Passing the summary to DoNotOptimize keeps the compiler from dropping the whole analysis
        // as unused.
        benchmark::DoNotOptimize(summarize(std::move(deviations)));
    }
}
// 1 thread, and 0 = one per hardware thread.
BENCHMARK(BM_AnalyzeTenSeconds)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DifferenceFrame(benchmark::State& state) {
    // The frame holds the first FRAME_LEN samples of the same signal, widened to double, so both
    // forms run on identical input.
    std::array<double, yin::FRAME_LEN> frame{};
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = ten_seconds()[i];
    std::array<double, yin::LAGS> d{};
    // Arg 0 selects the direct form and Arg 1 the vectorised one, matching the label set below.
    const bool direct = state.range(0) == 0;
    for (auto _ : state) {
        if (direct) {
            yin::difference_direct(frame, d);
        } else {
            yin::difference(frame, d);
        }
        // Marking d's data as used keeps every difference value written in each iteration.
        benchmark::DoNotOptimize(d.data());
    }
    state.SetLabel(direct ? "scalar direct form" : "vectorised");
}
BENCHMARK(BM_DifferenceFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
