// The two libraries behind `default_audio_host()`: the PulseAudio server through libpulse, and
// ALSA through RtAudio for a machine without a sound server.
#pragma once

#include "platform/audio_device.hpp"

#include <memory>

namespace velutone::platform {

// The server's default sink (PULSE_SINK where set), or nullptr when no server answers.
std::unique_ptr<OutputDevice> pulse_default_output_device();

// ALSA's default output device, or nullptr when there is none.
std::unique_ptr<OutputDevice> alsa_default_output_device();

}  // namespace velutone::platform
