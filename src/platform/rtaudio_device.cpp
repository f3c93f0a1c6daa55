// ALSA's default output device over RtAudio 5.2, for machines without a sound server. RtAudio
// reports errors both by throwing RtAudioError and through an error callback that has no user
// pointer; both are turned into values here. Errors raised during our own calls are captured per
// calling thread; errors raised on a stream's callback thread are routed to that stream's error
// callback (the data trampoline marks the thread).
#include "platform/audio_backends.hpp"
#include "platform/device_stream.hpp"

#include <alsa/error.h>
#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace velutone::platform {
namespace {

thread_local std::optional<std::string>* t_captured_error = nullptr;
thread_local StreamCallbacks* t_stream_thread = nullptr;

void on_rtaudio_error(RtAudioError::Type, const std::string& text) {
    if (t_captured_error != nullptr) {
        if (!*t_captured_error)
            *t_captured_error = text;
    } else if (t_stream_thread != nullptr) {
        report_stream_error(*t_stream_thread, text);
    }
}

int on_rtaudio_data(void* output, void*, unsigned frames, double, RtAudioStreamStatus, void* user) {
    auto* callbacks = static_cast<StreamCallbacks*>(user);
    t_stream_thread = callbacks;
    const std::span<float> buffer(static_cast<float*>(output), frames * callbacks->channels);
    return render_block(*callbacks, buffer) == BlockResult::abort ? 2 : 0;  // 2: abort
}

// Runs `fn` with RtAudio's errors captured: thrown or reported, the first one is the result.
template <typename Fn>
std::expected<void, std::string> guarded(Fn fn) {
    std::optional<std::string> captured;
    auto* const previous = std::exchange(t_captured_error, &captured);
    try {
        fn();
    } catch (const RtAudioError& e) {
        if (!captured)
            captured = e.getMessage();
    }
    t_captured_error = previous;
    if (captured)
        return std::unexpected(*captured);
    return {};
}

std::string format_name(RtAudioFormat formats) {
    if (formats & RTAUDIO_FLOAT32)
        return "f32";
    if (formats & RTAUDIO_SINT32)
        return "i32";
    if (formats & RTAUDIO_SINT16)
        return "i16";
    if (formats & RTAUDIO_FLOAT64)
        return "f64";
    return "unknown";
}

class RtOutputStream : public OutputStream {
  public:
    RtOutputStream(std::unique_ptr<RtAudio> audio, std::unique_ptr<StreamCallbacks> callbacks)
        : audio_(std::move(audio)), callbacks_(std::move(callbacks)) {}

    ~RtOutputStream() override {
        // Joins the callback thread; the callbacks are destroyed only after that.
        (void)guarded([&] {
            if (audio_->isStreamOpen())
                audio_->closeStream();
        });
    }

    std::expected<void, std::string> play() override {
        auto started = guarded([&] { audio_->startStream(); });
        if (started && !audio_->isStreamRunning())
            return std::unexpected("stream did not start");
        return started;
    }

  private:
    std::unique_ptr<RtAudio> audio_;
    std::unique_ptr<StreamCallbacks> callbacks_;
};

class RtOutputDevice : public OutputDevice {
  public:
    RtOutputDevice(std::unique_ptr<RtAudio> audio, unsigned id, RtAudio::DeviceInfo info)
        : audio_(std::move(audio)), id_(id), info_(std::move(info)) {}

    std::expected<std::string, std::string> name() override { return info_.name; }

    std::expected<DefaultOutputConfig, std::string> default_output_config() override {
        // RtAudio states no buffer-size range: it is unknown.
        return DefaultOutputConfig{info_.preferredSampleRate,
                                   static_cast<std::uint16_t>(info_.outputChannels),
                                   format_name(info_.nativeFormats), std::nullopt};
    }

    std::expected<std::vector<SupportedOutputConfig>, std::string> supported_output_configs()
        override {
        std::vector<SupportedOutputConfig> configs;
        if (info_.sampleRates.empty())
            return configs;
        const auto [lo, hi] =
            std::minmax_element(info_.sampleRates.begin(), info_.sampleRates.end());
        for (const RtAudioFormat f : {RTAUDIO_SINT16, RTAUDIO_SINT32, RTAUDIO_FLOAT32})
            if (info_.nativeFormats & f)
                configs.push_back(
                    {*lo, *hi, static_cast<std::uint16_t>(info_.outputChannels), format_name(f)});
        return configs;
    }

    std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
        const StreamConfig& config, DataCallback data, ErrorCallback error) override {
        if (!audio_)
            return std::unexpected("device already used for a stream");
        auto callbacks = std::make_unique<StreamCallbacks>(
            StreamCallbacks{std::move(data), std::move(error), config.channels});
        RtAudio::StreamParameters params;
        params.deviceId = id_;
        params.nChannels = config.channels;
        RtAudio::StreamOptions options;
        options.numberOfBuffers = kServerBuffers;
        options.streamName = "Orvenna Velutone";
        unsigned frames = config.buffer_frames.value_or(default_buffer_frames(config.sample_rate));
        auto opened = guarded([&] {
            audio_->openStream(&params, nullptr, RTAUDIO_FLOAT32, config.sample_rate, &frames,
                               on_rtaudio_data, callbacks.get(), &options, on_rtaudio_error);
        });
        if (!opened)
            return std::unexpected(opened.error());
        return std::make_unique<RtOutputStream>(std::move(audio_), std::move(callbacks));
    }

  private:
    std::unique_ptr<RtAudio> audio_;  // moves into the stream it builds
    unsigned id_;
    RtAudio::DeviceInfo info_;
};

// libasound prints its own multi-line complaints (for example about a missing sound card) on
// standard error; RtAudio reports what matters.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

std::unique_ptr<OutputDevice> alsa_default_output_device() {
    static const bool quieted = (snd_lib_error_set_handler(quiet_alsa), true);
    (void)quieted;
    std::unique_ptr<RtAudio> audio;
    RtAudio::DeviceInfo info;
    unsigned id = 0;
    const auto found = guarded([&] {
        audio = std::make_unique<RtAudio>(RtAudio::LINUX_ALSA);
        audio->showWarnings(false);
        if (audio->getDeviceCount() == 0)
            return;
        id = audio->getDefaultOutputDevice();
        info = audio->getDeviceInfo(id);
    });
    if (!found || !audio || !info.probed || info.outputChannels == 0)
        return nullptr;
    return std::make_unique<RtOutputDevice>(std::move(audio), id, std::move(info));
}

}  // namespace velutone::platform
