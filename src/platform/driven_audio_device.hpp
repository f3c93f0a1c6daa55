// A scripted audio host for tests: its device answers what the script says, and its stream is
// not driven by hardware but by the test, which calls `render` to run the data callback on its
// own thread. Lets the render path and the output thread run without a sound server.
//
// Threads: the host and devices are used by the output thread; `DrivenStream` methods may be
// called from any thread. `render` and the stream's release are mutually exclusive, so the data
// callback is never called after the release, as with a real device.
#pragma once

#include "platform/audio_device.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velutone::platform {

// The shared state of one driven stream; the test keeps it after the output releases the stream.
class DrivenStream {
  public:
    StreamConfig config() const { return config_; }
    bool playing() const;
    bool released() const;

    // Runs the data callback once with a zeroed buffer of `samples` samples and returns it;
    // nullopt when the stream is not playing (not yet started, or released).
    std::optional<std::vector<float>> render(std::size_t samples);
    // Calls the error callback, as the library does on device loss.
    void raise_error(const std::string& description);
    // Waits until the stream has been released; false on time-out.
    bool wait_released(std::chrono::milliseconds timeout);

  private:
    friend class DrivenOutputStream;
    friend class DrivenOutputDevice;
    DrivenStream(StreamConfig config, DataCallback data, ErrorCallback error)
        : config_(config), data_(std::move(data)), error_(std::move(error)) {}

    const StreamConfig config_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    DataCallback data_;
    ErrorCallback error_;
    bool playing_ = false;
    bool released_ = false;
};

struct DrivenDeviceScript {
    bool has_device = true;
    std::expected<std::string, std::string> name = std::string("driven device");
    std::expected<DefaultOutputConfig, std::string> default_config =
        DefaultOutputConfig{48000, 2, "f32", std::nullopt};
    std::expected<std::vector<SupportedOutputConfig>, std::string> supported =
        std::vector<SupportedOutputConfig>{{8000, 192000, 2, "f32"}};
    std::optional<std::string> build_error;  // build_output_stream fails with this description
    std::optional<std::string> play_error;   // play fails with this description
};

class DrivenAudioHost : public AudioHost {
  public:
    explicit DrivenAudioHost(DrivenDeviceScript script = {}) : script_(std::move(script)) {}

    std::unique_ptr<OutputDevice> default_output_device() override;

    // The most recently built stream, waiting up to `timeout` for one to be built and played.
    std::shared_ptr<DrivenStream> wait_for_stream(std::chrono::milliseconds timeout);
    // Every stream built so far, oldest first.
    std::vector<std::shared_ptr<DrivenStream>> streams() const;

  private:
    friend class DrivenOutputDevice;
    friend class DrivenOutputStream;
    void add_stream(std::shared_ptr<DrivenStream> stream);
    void notify();

    const DrivenDeviceScript script_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<DrivenStream>> streams_;
};

}  // namespace velutone::platform
