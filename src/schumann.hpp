// Schumann clicks: a train of 3 ms clicks near 7.83 Hz whose rate drifts slowly, mixed into the
// audio that the decode threads send to the output, behind one process-wide switch.
//
// Threads: the switch and the last rate are process-wide relaxed atomics; `toggle` runs on the
// command router's thread, `SchumannGenerator::process` on the decode threads, and a reader may
// see a value up to one chunk old. A `SchumannDrift` or `SchumannGenerator` belongs to one decode
// thread. Nothing here allocates after construction, blocks or fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "command_context.hpp"

namespace velutone::schumann {

// The switch: off at start, flipped only by `toggle`.
extern std::atomic<bool> SCHUMANN_ENABLED;
// The rate used for the first frame of the latest chunk processed while the switch was on;
// 0.0 until then, kept after the switch goes off.
extern std::atomic<double> CURRENT_HZ;

void toggle();
bool is_enabled();
double get_current_hz();

// A uniform draw in [0, 1): 53 random bits of the calling thread's own generator scaled by 2^-53.
double uniform01();

// The day of the year (0 for 1 January, UTC) that the clock reads; a clock before 1970 counts as
// 1970-01-01.
std::uint16_t day_of_year(std::chrono::system_clock::time_point now);

// The drifting click rate: a seasonal term, two slow sines and a smoothed random walk around
// 7.83 Hz; stays within 7.83 +- 0.24 Hz.
struct SchumannDrift {
    double base_hz = 7.83;
    double seasonal_amplitude = 0.06;
    double elapsed_s = 0.0;        // audio time since the drift was made
    double smoothed_offset = 0.0;  // the random-walk offset as heard
    double target_offset;          // drawn in [-0.03, 0.03)
    double since_change_s = 0.0;
    double change_interval_s;  // seconds until the next draw; the first in [300, 500)
    double max_step = 0.03;
    double interval_scale_s = 300.0;  // also sets the smoothing time constant, 0.3 x 300 = 90 s
    std::uint16_t day_of_year;

    explicit SchumannDrift(std::uint16_t day_of_year);

    // Advances the drift by `dt` seconds and answers the rate in Hz.
    double tick(double dt);
};

// One per decode thread: adds the clicks at the drifting rate to interleaved signed 32-bit audio.
struct SchumannGenerator {
    SchumannDrift drift;
    std::size_t channels;
    double phase_s = 0.0;   // seconds since the current click period began
    std::size_t click_len;  // frames per click: floor(sample_rate x 0.003)
    std::size_t click_index = 0;
    double amplitude = 168288472.72174737;  // about -22.1 dB of full scale 2^31
    std::uint32_t sample_rate;
    bool active = false;  // a click is running

    // Uses the day of the year that the system clock reads now.
    SchumannGenerator(std::uint32_t sample_rate, std::size_t channels);
    SchumannGenerator(std::uint32_t sample_rate, std::size_t channels, SchumannDrift drift);

    // Adds the clicks in place (saturating) while the switch is on and stores the rate of the
    // first frame in `CURRENT_HZ`. With the switch off, or with fewer samples than one frame, the
    // samples stay untouched and neither the drift nor the phase advances.
    void process(std::span<std::int32_t> samples);
};

// Command bodies, answered at once by the router; neither can fail.
// Flips the switch, prints "[Schumann] ON — 7.83 Hz" or "[Schumann] OFF" and answers the new state.
CommandResult toggle_schumann();
// Answers `CURRENT_HZ` as a JSON number.
CommandResult get_schumann_hz();

}  // namespace velutone::schumann
