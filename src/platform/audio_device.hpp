// A small interface over the audio output library: the default output device, what it reports
// about itself, and a float32 interleaved output stream with a data and an error callback.
//
// Production: `default_audio_host()`: the PulseAudio server through libpulse, ALSA through
// RtAudio where no server answers.
// Tests: `DrivenAudioHost` (driven_audio_device.hpp), whose stream is pumped by the test.
//
// Threads: the host and device calls run on the caller's thread (the output thread). The data
// callback runs on the stream's own device thread; the error callback on a library thread. Both
// callbacks stay alive until the stream is released, and are never called after that.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velutone::platform {

struct BufferSizeRange {
    std::uint32_t min = 0;  // frames
    std::uint32_t max = 0;
};

struct DefaultOutputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::string sample_format;                   // the library's name, e.g. "f32"
    std::optional<BufferSizeRange> buffer_size;  // nullopt: the range is unknown
};

struct SupportedOutputConfig {
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    std::uint16_t channels = 0;
    std::string sample_format;
};

struct StreamConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 0;
    std::optional<std::uint32_t> buffer_frames;  // nullopt: the library's default
};

// Fills the whole interleaved buffer (frames × channels samples). Runs on the device thread.
using DataCallback = std::move_only_function<void(std::span<float> buffer)>;
// Receives the library's description of a stream error (for example device loss).
using ErrorCallback = std::move_only_function<void(const std::string& description)>;

// A built stream. Destroying it releases it: the device stops, and the callbacks (with whatever
// they own) are destroyed before the destructor returns.
class OutputStream {
  public:
    virtual ~OutputStream() = default;
    virtual std::expected<void, std::string> play() = 0;
};

class OutputDevice {
  public:
    virtual ~OutputDevice() = default;
    virtual std::expected<std::string, std::string> name() = 0;
    virtual std::expected<DefaultOutputConfig, std::string> default_output_config() = 0;
    virtual std::expected<std::vector<SupportedOutputConfig>, std::string>
    supported_output_configs() = 0;
    // A stream of 32-bit float samples; on failure the library's error description.
    virtual std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
        const StreamConfig& config, DataCallback data, ErrorCallback error) = 0;
};

class AudioHost {
  public:
    virtual ~AudioHost() = default;
    // The default output device, or nullptr when there is none.
    virtual std::unique_ptr<OutputDevice> default_output_device() = 0;
};

// The process's real audio host (RtAudio). Thread-safe; shared by every output.
std::shared_ptr<AudioHost> default_audio_host();

}  // namespace velutone::platform
