// The two libraries behind `default_audio_host()`: the PulseAudio server through libpulse, and
// ALSA through RtAudio for a machine without a sound server.
#pragma once

#include "platform/audio_device.hpp"

#include <memory>
#include <optional>

namespace velutone::platform {

// The sound server's device: the sink that outputs play on (pulse_sink.hpp), or nullptr when a
// server answers but that sink does not exist; nullopt when no server answers.
std::optional<std::unique_ptr<OutputDevice>> pulse_output_device();

// ALSA's default output device, or nullptr when there is none.
std::unique_ptr<OutputDevice> alsa_default_output_device();

}  // namespace velutone::platform
