/*
 * Builds the scripted host's objects. The device answers from the script or builds a DrivenStream
 * and registers it with the host, and the output owns a DrivenOutputStream wrapping that stream.
 * `play` sets the stream's playing flag and wakes the waiters of both the stream and the host,
 * which is what lets `wait_for_stream` find it. Destroying the handle clears playing, takes the
 * callbacks away, then sets released and wakes the waiters again.
 */
#include "platform/driven_audio_device.hpp"

namespace velutone::platform {

bool DrivenStream::playing() const {
    std::lock_guard lock(mutex_);
    return playing_ && !released_;
}

bool DrivenStream::released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

std::optional<std::vector<float>> DrivenStream::render(std::size_t samples) {
    // The mutex stays held while `data_` runs, so the handle's destructor cannot take the
    // callbacks away in the middle of a render; this is what keeps render and release mutually
    // exclusive.
    std::lock_guard lock(mutex_);
    if (!playing_ || released_)
        return std::nullopt;
    std::vector<float> buffer(samples, 0.0f);
    data_(std::span<float>(buffer));
    return buffer;
}

void DrivenStream::raise_error(const std::string& description) {
    std::lock_guard lock(mutex_);
    if (!released_ && error_)
        error_(description);
}

bool DrivenStream::wait_released(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return released_; });
}

// The handle the output owns; destroying it releases the stream and its callbacks.
class DrivenOutputStream : public OutputStream {
  public:
    DrivenOutputStream(std::shared_ptr<DrivenStream> stream, DrivenAudioHost& host,
                       std::optional<std::string> play_error)
        : stream_(std::move(stream)), host_(host), play_error_(std::move(play_error)) {}

    // Release happens in two steps. First, under the lock, playing is cleared and the callbacks
    // are moved out. They are then destroyed without the lock held, and only after that is
    // released set, so a waiter never sees released while the callbacks still exist.
    ~DrivenOutputStream() override {
        {
            DataCallback data;
            ErrorCallback error;
            {
                std::lock_guard lock(stream_->mutex_);
                stream_->playing_ = false;  // `render` calls nothing from now on
                data = std::move(stream_->data_);
                error = std::move(stream_->error_);
            }
            // `data` and `error` (and what they own) are destroyed here, before the release
            // is announced.
        }
        {
            std::lock_guard lock(stream_->mutex_);
            stream_->released_ = true;
        }
        stream_->changed_.notify_all();
        host_.notify();
    }

    std::expected<void, std::string> play() override {
        // A scripted play error fails before playing is set, so the stream never renders and
        // `wait_for_stream` never returns it.
        if (play_error_)
            return std::unexpected(*play_error_);
        {
            std::lock_guard lock(stream_->mutex_);
            stream_->playing_ = true;
        }
        stream_->changed_.notify_all();
        host_.notify();
        return {};
    }

  private:
    std::shared_ptr<DrivenStream> stream_;
    DrivenAudioHost& host_;
    std::optional<std::string> play_error_;
};

class DrivenOutputDevice : public OutputDevice {
  public:
    explicit DrivenOutputDevice(DrivenAudioHost& host) : host_(host) {}

    std::expected<std::string, std::string> name() override { return host_.script_.name; }
    std::expected<DefaultOutputConfig, std::string> default_output_config() override {
        return host_.script_.default_config;
    }
    std::expected<std::vector<SupportedOutputConfig>, std::string> supported_output_configs()
        override {
        return host_.script_.supported;
    }
    std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
        const StreamConfig& config, DataCallback data, ErrorCallback error) override {
        if (host_.script_.build_error)
            return std::unexpected(*host_.script_.build_error);
        // The constructor is private and only friends may call it, so std::make_shared cannot
        // reach it.
        std::shared_ptr<DrivenStream> stream(
            new DrivenStream(config, std::move(data), std::move(error)));
        host_.add_stream(stream);
        return std::make_unique<DrivenOutputStream>(stream, host_, host_.script_.play_error);
    }

  private:
    DrivenAudioHost& host_;  // borrowed: the host outlives its devices in every test
};

std::unique_ptr<OutputDevice> DrivenAudioHost::default_output_device() {
    if (!script_.has_device)
        return nullptr;
    return std::make_unique<DrivenOutputDevice>(*this);
}

void DrivenAudioHost::add_stream(std::shared_ptr<DrivenStream> stream) {
    {
        std::lock_guard lock(mutex_);
        streams_.push_back(std::move(stream));
    }
    notify();
}

void DrivenAudioHost::notify() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

std::shared_ptr<DrivenStream> DrivenAudioHost::wait_for_stream(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<DrivenStream> found;
    // Only the newest stream is checked, so an older stream that is still playing is not returned.
    // On time-out `found` stays null. `playing()` takes the stream's mutex while the host's is
    // held.
    changed_.wait_for(lock, timeout, [&] {
        if (streams_.empty() || !streams_.back()->playing())
            return false;
        found = streams_.back();
        return true;
    });
    return found;
}

std::vector<std::shared_ptr<DrivenStream>> DrivenAudioHost::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

}  // namespace velutone::platform
