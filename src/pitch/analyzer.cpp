/*
 * Turns mono samples into a concert-pitch estimate. frame_deviations runs the YIN frame analysis
 * over overlapping frames on a pool of threads. summarize reduces the kept deviations to a median,
 * a quartile spread and the nearest preset. analyze_samples joins the two and prints its lines,
 * and to_json renders the result for the page.
 */
#include "pitch/analyzer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "pitch/yin.hpp"
#include "runtime/guard.hpp"

namespace velutone::pitch {

std::string_view nearest_tuning(double hz) {
    constexpr double tie = 1e-9;
    const KammertonPreset* best = &KAMMERTON_PRESETS[0];
    double best_distance = std::abs(hz - best->hz);
    for (const auto& preset : KAMMERTON_PRESETS) {
        const double distance = std::abs(hz - preset.hz);
        // Only a later preset nearer by more than 1e-9 replaces the best, so at 429.35 Hz, 0.65
        // from both 428.7 and 430, the 428.7 Hz label stays.
        if (distance < best_distance - tie) {
            best = &preset;
            best_distance = distance;
        }
    }
    return best->label;
}

KammertonResult summarize(std::vector<double> deviations) {
    std::sort(deviations.begin(), deviations.end());
    const std::size_t n = deviations.size();
    // Sorted [-10, -5, 0, 5]: index 2 gives a median of 0, index 1 gives Q1 = -5 and index 3 gives
    // Q3 = 5; the spread of 10 cents yields confidence 0.8 and a pitch of 440 Hz.
    const double median = deviations[n / 2];
    const double q1 = deviations[n / 4];
    const double q3 = deviations[3 * n / 4];
    const double hz = 440.0 * std::exp2(median / 1200.0);
    return {
        .kammerton_hz = hz,
        .offset_cents = median,
        .confidence = std::max(0.0, 1.0 - std::min(std::abs(q3 - q1) / 50.0, 1.0)),
        .n_pitches = n,
        .nearest_tuning = std::string(nearest_tuning(hz)),
    };
}

std::vector<double> frame_deviations(std::span<const float> samples, double sample_rate,
                                     unsigned threads) {
    if (samples.size() < yin::FRAME_LEN)
        return {};
    const std::vector<double> x(samples.begin(), samples.end());
    // Frames start every HOP samples while a whole frame fits: 10000 samples give (10000 - 4096) /
    // 2048 + 1 = 3 frames, the last starting at sample 4096.
    const std::size_t frames = (x.size() - yin::FRAME_LEN) / yin::HOP + 1;
    const auto bounds = yin::lag_bounds(sample_rate);
    std::vector<std::optional<double>> kept(frames);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        // Each thread has its own Work, so threads share only the read-only samples, the counter
        // and their separate slots of kept.
        auto work = std::make_unique<yin::Work>();
        // The counter hands each frame index to exactly one thread, which writes only kept[k];
        // frame order and the result therefore do not depend on the thread count.
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < frames;) {
            const yin::Frame frame(x.data() + k * yin::HOP, yin::FRAME_LEN);
            kept[k] = yin::analyze_frame(frame, sample_rate, bounds, *work);
        }
    };
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    // A helper that throws ends; the others take its remaining frames, and its fault is raised
    // here, on the analysing thread, as one of the analysing thread's own would be.
    std::mutex fault_mutex;
    std::optional<std::string> fault;
    const auto helper = [&] {
        runtime::guarded(worker, [&](std::string_view what) {
            std::lock_guard lock(fault_mutex);
            // When several helpers fault, the last one to take the lock leaves its message.
            fault.emplace(what);
        });
    };
    {
        // frames is at least 1 here, so this never underflows; with 8 threads and 3 frames, 2
        // helpers run beside the calling thread.
        const auto helpers = std::min<std::size_t>(threads, frames) - 1;
        std::vector<std::jthread> pool;
        pool.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i)
            pool.emplace_back(helper);
        // The calling thread works too, and leaving the block destroys the jthreads, which joins
        // them before kept and fault are read.
        worker();
    }  // joins the helpers
    if (fault)
        throw std::runtime_error(*fault);
    std::vector<double> deviations;
    for (const auto& deviation : kept) {
        if (deviation)
            deviations.push_back(*deviation);
    }
    return deviations;
}

std::expected<KammertonResult, std::string> analyze_samples(std::span<const float> samples,
                                                            double sample_rate, unsigned threads) {
    // The check is repeated from frame_deviations so that too short an input gets its own message
    // and prints no analysis line.
    if (samples.size() < yin::FRAME_LEN)
        return std::unexpected("Not enough audio data for analysis");
    fmt::print("[Analyzer] Analyzing {:.1f}s of audio at {:.0f} Hz\n",
               static_cast<double>(samples.size()) / sample_rate, sample_rate);
    auto deviations = frame_deviations(samples, sample_rate, threads);
    if (deviations.empty())
        return std::unexpected("No pitched content detected");
    auto result = summarize(std::move(deviations));
    fmt::print(
        "[Analyzer] Kammerton: {:.1f} Hz ({:+.1f} cents from 440), confidence: {:.0f}%, {} "
        "pitches, nearest: {}\n",
        result.kammerton_hz, result.offset_cents, result.confidence * 100.0, result.n_pitches,
        result.nearest_tuning);
    return result;
}

nlohmann::ordered_json to_json(const KammertonResult& result) {
    // ordered_json keeps insertion order, which fixes the key order of the object.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["kammerton_hz"] = result.kammerton_hz;
    json["offset_cents"] = result.offset_cents;
    json["confidence"] = result.confidence;
    json["n_pitches"] = result.n_pitches;
    json["nearest_tuning"] = result.nearest_tuning;
    return json;
}

}  // namespace velutone::pitch
