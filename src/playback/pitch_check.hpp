// The check every retuning start makes of its pitch arguments before anything is stopped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velutone::playback {

// Why `hz` cannot be used as a concert pitch, or nothing when it can: a pitch must be a positive,
// finite frequency. An absent pitch is usable (the caller has its default). `what` names the
// argument in the message ("target pitch", "source pitch").
std::optional<std::string> refuse_pitch(std::string_view what, std::optional<double> hz);

}  // namespace velutone::playback
