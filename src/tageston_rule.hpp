// The orbit rule that gives the tone of the day: the angular speed of an annual Kepler orbit
// (eccentricity 0.0167086, period 365.256363 days, periapsis at the start of 3 January 2026),
// scaled to a mean of 429 Hz. The build's table generator evaluates it once per date of 2026; the
// program itself only reads the generated table.
//
// Threads: any; pure functions.
#pragma once

#include <cmath>
#include <numbers>

namespace velutone::tageston {

inline constexpr double TAGESTON_BASE_HZ = 428.7;

// The unrounded tone in Hz, `day` days after 2026-01-01 (0 to 364).
inline double rule_hz(int day) {
    constexpr double e = 0.0167086;
    const double mean_anomaly = 2.0 * std::numbers::pi * (day - 2) / 365.256363;
    // Newton's iteration on E - e sin E = M from E = M, until it no longer moves.
    double eccentric = mean_anomaly;
    for (int i = 0; i < 100; ++i) {
        const double next = eccentric - (eccentric - e * std::sin(eccentric) - mean_anomaly) /
                                            (1.0 - e * std::cos(eccentric));
        if (next == eccentric)
            break;
        eccentric = next;
    }
    const double true_anomaly = 2.0 * std::atan2(std::sqrt(1.0 + e) * std::sin(eccentric / 2.0),
                                                 std::sqrt(1.0 - e) * std::cos(eccentric / 2.0));
    const double speed = 1.0 + e * std::cos(true_anomaly);
    return 429.0 * speed * speed / std::pow(1.0 - e * e, 1.5);
}

// Cents of an unrounded tone against 428.7 Hz.
inline double rule_cents(double hz) {
    return 1200.0 * std::log2(hz / TAGESTON_BASE_HZ);
}

}  // namespace velutone::tageston
