// The two libraries behind `default_audio_host()`: the PulseAudio server through libpulse, and
// ALSA through RtAudio for a machine without a sound server.
#pragma once

#include "platform/audio_device.hpp"

#include <memory>

namespace velutone::platform {

// The server's default sink (PULSE_SINK where set), or nullptr when no server answers.
std::unique_ptr<OutputDevice> pulse_default_output_device();

// Opens a silent stream on the default sink and keeps it for the first output, so that the sink
// holds a stream's latency from now on. Returns at once; does nothing without a server.
void pulse_prepare_default_output();

// ALSA's default output device, or nullptr when there is none.
std::unique_ptr<OutputDevice> alsa_default_output_device();

}  // namespace velutone::platform
