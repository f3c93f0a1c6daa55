// Negotiation of the output sample rate with the default output device's hardware properties.
//
// Thread: the calling start command's task (blocking calls to the sound server).
#pragma once

#include "platform/hw_properties.hpp"

#include <cstdint>

namespace velutone::audio::macos_coreaudio {

// The rate to open the output stream at: the highest rate the default device offers that is not
// above `target`, else its lowest rate, else its current rate; sets the device's nominal rate to
// that choice when it differs. Never fails: on every failure it settles for the current rate or
// `target` and says so on standard output or standard error. The previous device rate is not
// remembered or restored.
std::uint32_t negotiate_output_rate(platform::HardwareProperties& hw, std::uint32_t target);

// The same against the machine's real device properties.
std::uint32_t negotiate_output_rate(std::uint32_t target);

// A device float in Hz as an unsigned rate: truncated, NaN and negatives 0, saturating at the top.
std::uint32_t rate_from_device(double value);

}  // namespace velutone::audio::macos_coreaudio
