// The audio host over RtAudio 5.2: the PulseAudio API first, ALSA when PulseAudio offers no
// output device. RtAudio reports errors both by throwing RtAudioError and through an error
// callback that has no user pointer; both are turned into values here. Errors raised during
// our own calls are captured per calling thread; errors raised on a stream's callback thread
// are routed to that stream's error callback (the data trampoline marks the thread).
#include "platform/audio_device.hpp"
#include "runtime/guard.hpp"

#include <alsa/error.h>
#include <pthread.h>
#include <rtaudio/RtAudio.h>
#include <sched.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace velutone::platform {
namespace {

// RtAudio has no default buffer size of its own (PulseAudio takes any size), so the library
// default here is 10 ms per callback, with at most four buffers (40 ms) queued in the server at
// every rate. Smaller server queues underrun on a busy machine at high rates; longer callbacks
// outpace a just-started chunk channel (see below).
constexpr unsigned kDefaultBufferMs = 10;
constexpr unsigned kServerBuffers = 4;
// PulseAudio asks a new stream for its whole queue at once, so the first callbacks would come
// back to back and drain the just-filled chunk channel faster than its source can refill it
// (8 chunks of 512 frames are 21 ms at 192 kHz), leaving a gap early in the sound. A device pulls
// at its own pace instead: the server's queue is first filled with silence, without calling the
// data callback, and from then on every callback waits for the room that playing frees.
constexpr unsigned kSilentStartBuffers = kServerBuffers;

unsigned default_buffer_frames(unsigned sample_rate) {
    return std::max(64u, sample_rate * kDefaultBufferMs / 1000);
}

struct StreamCallbacks {
    DataCallback data;
    ErrorCallback error;
    unsigned channels = 2;
    unsigned silent_start = kSilentStartBuffers;  // callback thread only
    bool realtime_asked = false;                  // callback thread only
    // Set by the first stream error. RtAudio's PulseAudio API keeps calling a stream whose
    // server is gone (each write failing at once); such a stream is aborted instead, so that,
    // as on a lost device, the data callback is not called again and the error is told once.
    bool failed = false;  // touched on the stream's callback thread only
};

thread_local std::optional<std::string>* t_captured_error = nullptr;
thread_local StreamCallbacks* t_stream_thread = nullptr;

void on_rtaudio_error(RtAudioError::Type, const std::string& text) {
    if (t_captured_error != nullptr) {
        if (!*t_captured_error)
            *t_captured_error = text;
    } else if (t_stream_thread != nullptr && !t_stream_thread->failed) {
        t_stream_thread->failed = true;
        if (t_stream_thread->error)
            t_stream_thread->error(text);
    }
}

// The stream's thread is a device's real-time thread: without it, any busy process can hold the
// thread past the server's 40 ms queue, and the server then plays silence. Lowest real-time
// priority, below the sound server's own; where the system refuses it the thread stays as it is.
void ask_for_realtime() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    (void)pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

int on_rtaudio_data(void* output, void*, unsigned frames, double, RtAudioStreamStatus, void* user) {
    auto* callbacks = static_cast<StreamCallbacks*>(user);
    t_stream_thread = callbacks;
    if (!callbacks->realtime_asked) {
        callbacks->realtime_asked = true;
        ask_for_realtime();
    }
    const std::span<float> buffer(static_cast<float*>(output), frames * callbacks->channels);
    if (callbacks->failed) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        return 2;  // abort the stream
    }
    if (callbacks->silent_start > 0) {
        --callbacks->silent_start;
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        return 0;
    }
    // A callback that throws fails the stream as a lost device does: told once, then aborted.
    return runtime::guarded(
        [&] {
            callbacks->data(buffer);
            return 0;
        },
        [&](std::string_view what) {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            callbacks->failed = true;
            if (callbacks->error)
                callbacks->error(std::string(what));
            return 2;
        });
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

std::unique_ptr<OutputDevice> default_device_of(RtAudio::Api api) {
    std::unique_ptr<RtAudio> audio;
    RtAudio::DeviceInfo info;
    unsigned id = 0;
    const auto found = guarded([&] {
        audio = std::make_unique<RtAudio>(api);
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

// libasound prints its own multi-line complaints (for example about a missing sound card) on
// standard error; RtAudio reports what matters.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

class RtAudioHost : public AudioHost {
  public:
    RtAudioHost() { snd_lib_error_set_handler(quiet_alsa); }
    std::unique_ptr<OutputDevice> default_output_device() override {
        for (const auto api : {RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA})
            if (auto device = default_device_of(api))
                return device;
        return nullptr;
    }
};

}  // namespace

std::shared_ptr<AudioHost> default_audio_host() {
    static const auto host = std::make_shared<RtAudioHost>();
    return host;
}

}  // namespace velutone::platform
