/*
 * Builds the refusal message for an unusable concert pitch, or nothing.
 */
#include "playback/pitch_check.hpp"

#include <fmt/format.h>

#include <cmath>

namespace velutone::playback {

std::optional<std::string> refuse_pitch(std::string_view what, std::optional<double> hz) {
    // NaN and infinities fail isfinite, so they are refused too.
    if (!hz || (std::isfinite(*hz) && *hz > 0.0))
        return std::nullopt;
    return fmt::format("Invalid {} {} Hz: a positive, finite frequency is required", what, *hz);
}

}  // namespace velutone::playback
