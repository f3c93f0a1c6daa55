/*
 * Holds the process-wide switch and the last rate, and mixes in the clicks. For each frame,
 * SchumannDrift::tick advances the rate, and the generator's phase starts a new click once a
 * period of 1/rate has passed. click_value gives that click frame's value, which is added,
 * saturating, to every channel of the frame. The command bodies flip the switch and read the
 * stored rate.
 */
#include "schumann.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "log.hpp"
#include "utc_calendar.hpp"

namespace velutone::schumann {

std::atomic<bool> SCHUMANN_ENABLED{false};
std::atomic<double> CURRENT_HZ{0.0};

// A compare-exchange loop: a failed exchange reloads `state`, so two toggles that race still flip
// the switch twice.
void toggle() {
    bool state = SCHUMANN_ENABLED.load(std::memory_order_relaxed);
    while (!SCHUMANN_ENABLED.compare_exchange_weak(state, !state, std::memory_order_relaxed)) {
    }
}

bool is_enabled() {
    return SCHUMANN_ENABLED.load(std::memory_order_relaxed);
}

double get_current_hz() {
    return CURRENT_HZ.load(std::memory_order_relaxed);
}

double uniform01() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

std::uint16_t day_of_year(std::chrono::system_clock::time_point now) {
    return calendar::utc_date(now).day_of_year;
}

SchumannDrift::SchumannDrift(std::uint16_t day)
    : target_offset((uniform01() - 0.5) * 0.06),
      change_interval_s(uniform01() * 200.0 + 300.0),
      day_of_year(day) {}

double SchumannDrift::tick(double dt) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    elapsed_s += dt;
    since_change_s += dt;
    if (since_change_s >= change_interval_s) {
        since_change_s = 0.0;
        // Later draws give an offset in [-max_step, max_step) and an interval of (0.6 to 1.4) x
        // 300, so 180 to 420 s.
        target_offset = (uniform01() - 0.5) * 2.0 * max_step;
        change_interval_s = (uniform01() * 0.8 + 0.6) * interval_scale_s;
    }
    // One-pole smoothing with a time constant of 0.3 x 300 = 90 s; at 48 kHz, dt is about 2.08e-5
    // s and k is about 2.3e-7 per frame.
    const double k = 1.0 - std::exp(-dt / (0.3 * interval_scale_s));
    smoothed_offset += (target_offset - smoothed_offset) * k;
    const double t = elapsed_s;
    // A yearly sine shifted by pi/3, a sine of amplitude 0.1 Hz with a 21,600 s (six hour) period
    // and one of amplitude 0.05 Hz with an 8,280 s period.
    return seasonal_amplitude * std::sin(two_pi * day_of_year / 365.0 - std::numbers::pi / 3.0) +
           base_hz + 0.1 * std::sin(two_pi * t / 21'600.0) +
           0.05 * std::sin(two_pi * t / 8'280.0 + 0.7) + smoothed_offset;
}

SchumannGenerator::SchumannGenerator(std::uint32_t rate, std::size_t channel_count)
    : SchumannGenerator(rate, channel_count,
                        SchumannDrift(day_of_year(std::chrono::system_clock::now()))) {}

SchumannGenerator::SchumannGenerator(std::uint32_t rate, std::size_t channel_count, SchumannDrift d)
    : drift(d),
      channels(channel_count),
      click_len(static_cast<std::size_t>(std::floor(rate * 0.003))),
      sample_rate(rate) {}

namespace {

// Frame j of a click, clamped to the signed 32-bit range and truncated toward zero.
std::int32_t click_value(std::size_t j, std::size_t click_len, double amplitude) {
    // Frames alternate between +1 and -0.7 times an envelope that falls toward e^-5, about 0.0067,
    // by the click's last frame.
    const double sign = j % 2 == 0 ? 1.0 : -0.7;
    const double value =
        std::exp(-5.0 * static_cast<double>(j) / static_cast<double>(click_len)) * amplitude * sign;
    // With click_len 0, 0/0 makes the value NaN, so the frame adds 0.
    if (std::isnan(value))
        return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(value, lo, hi));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = std::int64_t{a} + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void SchumannGenerator::process(std::span<std::int32_t> samples) {
    if (!is_enabled())
        return;
    if (channels == 0 || samples.size() < channels)
        return;
    const std::size_t frames = samples.size() / channels;
    const double dt = 1.0 / sample_rate;
    for (std::size_t i = 0; i < frames; ++i) {
        const double rate = drift.tick(dt);
        if (i == 0)
            CURRENT_HZ.store(rate, std::memory_order_relaxed);
        phase_s += dt;
        // Subtracting the period keeps its fractional remainder: at 7.83 Hz and 48 kHz a period is
        // about 6130.3 frames, and the 0.3 carries into the next period.
        if (phase_s >= 1.0 / rate) {
            phase_s -= 1.0 / rate;
            active = true;
            click_index = 0;
        } else if (!active) {
            continue;
        }
        const std::int32_t value = click_value(click_index, click_len, amplitude);
        for (auto& sample : samples.subspan(i * channels, channels))
            sample = saturating_add(sample, value);
        if (++click_index >= click_len)
            active = false;
    }
}

CommandResult toggle_schumann() {
    toggle();
    const bool on = is_enabled();
    log::out("[Schumann] {}", on ? "ON — 7.83 Hz" : "OFF");
    return nlohmann::ordered_json(on);
}

CommandResult get_schumann_hz() {
    return nlohmann::ordered_json(get_current_hz());
}

}  // namespace velutone::schumann
