// Output through the PulseAudio server with libpulse's asynchronous API.
//
// A device is one connection with its own threaded main loop; the loop's thread is the device
// thread of the stream built on it, and calls the data callback whenever the server has room for
// one buffer. Every libpulse call here runs with the loop locked; the callbacks run with it held.
//
// A released stream is not closed: it is flushed (its queued sound is dropped at once), corked and
// kept with its connection for the next output. An idle sink renders ahead up to its largest
// latency (a null sink: 2 s), and a new low-latency stream can take back only its own latency of
// that, so a stream opened on an idle sink (the process's first) sounds only once the rest has
// played out. A kept stream holds the sink at its latency between plays: the next stream on that
// sink sounds at once. It plays again when the next output asks for the same sink and format;
// otherwise the new stream is opened first and the kept one closed after, so that the sink never
// falls idle. A kept stream stays on its sink (PA_STREAM_DONT_MOVE) when the default sink
// changes, and is closed when the next output goes elsewhere.
#include "platform/audio_backends.hpp"
#include "platform/device_stream.hpp"
#include "platform/pulse_sink.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velutone::platform {
namespace {

constexpr const char* kStreamName = "Orvenna Velutone";

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string format_name(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return "f32";
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            return "i32";
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            return "i24";
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return "i16";
        case PA_SAMPLE_U8:
            return "u8";
        default:
            return "unknown";
    }
}

// One connection to the server and at most one stream on it.
class Link {
  public:
    // Connects to the server the environment names; nullptr when none answers.
    static std::unique_ptr<Link> connect() {
        auto link = std::unique_ptr<Link>(new Link());
        link->loop_ = pa_threaded_mainloop_new();
        if (link->loop_ == nullptr)
            return nullptr;
        pa_threaded_mainloop_set_name(link->loop_, "audio-device");
        link->context_ = pa_context_new(pa_threaded_mainloop_get_api(link->loop_), kStreamName);
        if (link->context_ == nullptr)
            return nullptr;
        pa_context_set_state_callback(link->context_, on_context_state, link.get());
        if (pa_threaded_mainloop_start(link->loop_) < 0)
            return nullptr;
        link->loop_running_ = true;
        Lock lock(*link);
        if (pa_context_connect(link->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return nullptr;
        link->wait_until([&] { return link->connected(); });
        if (pa_context_get_state(link->context_) != PA_CONTEXT_READY)
            return nullptr;
        return link;
    }

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    ~Link() {
        if (loop_ == nullptr)
            return;
        {
            Lock lock(*this);
            close_stream();
            if (context_ != nullptr) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
        }
        if (loop_running_)
            pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    class Lock {
      public:
        explicit Lock(Link& link) : loop_(link.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    bool can_play_again() {
        Lock lock(*this);
        return connected() && stream_ready();
    }
    bool still_serves() {
        Lock lock(*this);
        return connected() && serves_environment();
    }

    // ---- with the loop locked ----

    bool connected() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
    bool stream_ready() const {
        return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    bool serves_environment() const { return server_ == env_or_empty("PULSE_SERVER"); }

    std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

    // The sink a new stream goes to (pulse_sink.hpp); nullopt when there is none.
    std::optional<OutputSink> target_sink() {
        auto sink = find_output_sink(context_, [this](pa_operation* op) {
            return complete(op) ? 0 : PA_ERR_CONNECTIONTERMINATED;
        });
        if (!sink)
            return std::nullopt;
        return std::move(*sink);
    }

    // Whether the kept stream can play the next output as it is.
    bool stream_matches(const std::string& sink, const pa_sample_spec& spec,
                        std::size_t block_frames) const {
        return stream_ready() && sink_ == sink && pa_sample_spec_equal(&spec_, &spec) &&
               block_frames_ == block_frames;
    }
    bool stream_on(const std::string& sink) const { return stream_ready() && sink_ == sink; }

    // Opens a corked stream on `sink`. Runs the loop until the server has answered.
    std::expected<void, std::string> open_stream(const std::string& sink,
                                                 const pa_sample_spec& spec,
                                                 std::size_t block_frames) {
        close_stream();
        pa_channel_map map;
        if (pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr)
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(context_, kStreamName, &spec, &map);
        if (stream_ == nullptr)
            return std::unexpected(error_text());
        sink_ = sink;
        spec_ = spec;
        block_frames_ = block_frames;
        block_.assign(block_frames * spec.channels, 0.0f);
        pa_stream_set_state_callback(stream_, on_stream_state, this);
        pa_stream_set_write_callback(stream_, on_writable, this);

        const auto block_bytes = static_cast<std::uint32_t>(block_.size() * sizeof(float));
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = block_bytes * kServerBuffers;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = block_bytes;
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
            const auto error = error_text();
            close_stream();
            return std::unexpected(error);
        }
        wait_until([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            const auto error = error_text();
            close_stream();
            return std::unexpected(error);
        }
        return {};
    }

    // Hands the stream to `callbacks` and lets it play. The loop's thread fills the queue that
    // the server granted (all of it the callbacks' silent start) and, from then on, every room
    // the server frees. A failure while the stream starts is this call's error alone: the
    // callbacks' error is not told.
    std::expected<void, std::string> play(StreamCallbacks& callbacks) {
        if (!stream_ready())
            return std::unexpected(connected() ? "stream did not start" : error_text());
        callbacks.silent_start = granted_buffers();
        callbacks.starting = true;
        callbacks_ = &callbacks;
        pa_mainloop_api_once(
            pa_threaded_mainloop_get_api(loop_),
            [](pa_mainloop_api*, void* user) { static_cast<Link*>(user)->fill(); }, this);
        const bool uncorked = cork(false);
        callbacks.starting = false;
        if (callbacks.failed || !uncorked) {
            callbacks_ = nullptr;
            return std::unexpected(callbacks.failed ? callbacks.start_error : error_text());
        }
        return {};
    }

    // Takes the stream from its callbacks: nothing calls them after this returns. A stream that
    // still plays is silenced at once (its queue dropped) and corked.
    void release() {
        callbacks_ = nullptr;
        if (stream_ready()) {
            if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr))
                pa_operation_unref(op);
            cork(true);
        }
    }

    void close_stream() {
        callbacks_ = nullptr;
        if (stream_ == nullptr)
            return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        if (pa_stream_get_state(stream_) == PA_STREAM_READY)
            pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        sink_.clear();
    }

  private:
    Link() : server_(env_or_empty("PULSE_SERVER")) {}

    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    template <typename Done>
    void wait_until(Done done) {
        while (!done() && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
            pa_threaded_mainloop_wait(loop_);
    }

    // Waits for `op` to end; false when it failed or the connection went.
    bool complete(pa_operation* op) {
        if (op == nullptr)
            return false;
        pa_operation_set_state_callback(
            op, [](pa_operation*, void* user) { static_cast<Link*>(user)->signal(); }, this);
        wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_set_state_callback(op, nullptr, nullptr);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done && connected();
    }

    // The whole buffers in the queue that the server granted: at least what was asked for, and
    // more where the sink's latency is longer (network and Bluetooth sinks).
    unsigned granted_buffers() const {
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
        if (attr == nullptr)
            return kServerBuffers;
        return static_cast<unsigned>(attr->tlength / (block_.size() * sizeof(float)));
    }

    bool cork(bool corked) {
        struct Answer {
            Link* link;
            bool success = false;
        } answer{this};
        pa_operation* op = pa_stream_cork(
            stream_, corked ? 1 : 0,
            [](pa_stream*, int success, void* user) {
                auto* a = static_cast<Answer*>(user);
                a->success = success != 0;
                a->link->signal();
            },
            &answer);
        return complete(op) && answer.success;
    }

    // Writes whole buffers while the server has room for them. The loop's thread only.
    void fill() {
        if (callbacks_ == nullptr || !stream_ready())
            return;
        const std::size_t block_bytes = block_.size() * sizeof(float);
        std::size_t writable = pa_stream_writable_size(stream_);
        while (writable != static_cast<std::size_t>(-1) && writable >= block_bytes) {
            if (render_block(*callbacks_, block_) == BlockResult::abort) {
                callbacks_ = nullptr;  // the data callback is not called again
                if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr))
                    pa_operation_unref(op);
                return;
            }
            if (pa_stream_write(stream_, block_.data(), block_bytes, nullptr, 0, PA_SEEK_RELATIVE) <
                0) {
                report_stream_error(*callbacks_, error_text());
                callbacks_ = nullptr;
                return;
            }
            writable -= block_bytes;
        }
    }

    static void on_context_state(pa_context*, void* user) { static_cast<Link*>(user)->signal(); }

    static void on_stream_state(pa_stream* stream, void* user) {
        auto* link = static_cast<Link*>(user);
        link->signal();
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && link->callbacks_ != nullptr) {
            report_stream_error(*link->callbacks_, link->error_text());
            link->callbacks_ = nullptr;
        }
    }

    static void on_writable(pa_stream*, std::size_t, void* user) {
        static_cast<Link*>(user)->fill();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    bool loop_running_ = false;
    pa_context* context_ = nullptr;
    std::string server_;  // PULSE_SERVER when connected

    pa_stream* stream_ = nullptr;
    std::string sink_;
    pa_sample_spec spec_{};
    std::size_t block_frames_ = 0;
    std::vector<float> block_;              // one buffer, written on the loop's thread
    StreamCallbacks* callbacks_ = nullptr;  // the playing output's; nullptr while kept
};

// The link whose stream was released last, for the next output. Never destroyed: a stream
// released while the process exits must not find it gone.
class Keeper {
  public:
    static Keeper& instance() {
        static auto* keeper = new Keeper();
        return *keeper;
    }

    // Keeps `link` when its stream can play again; otherwise, and for the one it replaces,
    // closes it.
    void keep(std::unique_ptr<Link> link) {
        if (!link || !link->can_play_again())
            return;  // closed here
        std::unique_ptr<Link> replaced;
        std::lock_guard guard(mutex_);
        replaced = std::exchange(kept_, std::move(link));
    }

    // The kept link, when it is still connected to the server the environment names.
    std::unique_ptr<Link> take() {
        std::unique_ptr<Link> link;
        {
            std::lock_guard guard(mutex_);
            link = std::move(kept_);
        }
        if (link && !link->still_serves())
            link.reset();
        return link;
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<Link> kept_;
};

class PulseOutputStream : public OutputStream {
  public:
    PulseOutputStream(std::unique_ptr<Link> link, std::unique_ptr<StreamCallbacks> callbacks)
        : link_(std::move(link)), callbacks_(std::move(callbacks)) {}

    ~PulseOutputStream() override {
        {
            Link::Lock lock(*link_);
            link_->release();
        }
        // The loop no longer reaches the callbacks: they go now, the stream is kept.
        callbacks_.reset();
        Keeper::instance().keep(std::move(link_));
    }

    std::expected<void, std::string> play() override {
        Link::Lock lock(*link_);
        return link_->play(*callbacks_);
    }

  private:
    std::unique_ptr<Link> link_;
    std::unique_ptr<StreamCallbacks> callbacks_;
};

class PulseOutputDevice : public OutputDevice {
  public:
    PulseOutputDevice(std::unique_ptr<Link> link, OutputSink sink)
        : link_(std::move(link)), sink_(std::move(sink)) {}

    // A device that built no stream hands its kept stream back.
    ~PulseOutputDevice() override { Keeper::instance().keep(std::move(link_)); }

    std::expected<std::string, std::string> name() override { return sink_.description; }

    std::expected<DefaultOutputConfig, std::string> default_output_config() override {
        // The server states no buffer-size range: it is unknown.
        return DefaultOutputConfig{sink_.spec.rate, sink_.spec.channels,
                                   format_name(sink_.spec.format), std::nullopt};
    }

    std::expected<std::vector<SupportedOutputConfig>, std::string> supported_output_configs()
        override {
        // The server converts any stream to its sink.
        std::vector<SupportedOutputConfig> configs;
        for (const char* format : {"i16", "i32", "f32"})
            configs.push_back({1, PA_RATE_MAX, sink_.spec.channels, format});
        return configs;
    }

    std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
        const StreamConfig& config, DataCallback data, ErrorCallback error) override {
        if (!link_)
            return std::unexpected("device already used for a stream");
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate,
                            static_cast<std::uint8_t>(config.channels)};
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX ||
            !pa_sample_spec_valid(&spec))
            return std::unexpected(fmt::format("Invalid sample specification: {} Hz, {} ch",
                                               config.sample_rate, config.channels));
        const std::size_t frames =
            config.buffer_frames.value_or(default_buffer_frames(config.sample_rate));

        bool reuse = false;
        bool warm_sink = false;
        {
            Link::Lock lock(*link_);
            reuse = link_->stream_matches(sink_.name, spec, frames);
            warm_sink = link_->stream_on(sink_.name);
        }
        // A kept stream of another format on this sink stays until the new one is open.
        std::unique_ptr<Link> warm;
        if (!reuse) {
            if (warm_sink) {
                warm = std::move(link_);
                link_ = Link::connect();
                if (!link_)
                    return std::unexpected(std::string("no connection to the sound server"));
            }
            Link::Lock lock(*link_);
            if (auto opened = link_->open_stream(sink_.name, spec, frames); !opened)
                return std::unexpected(opened.error());
        }
        warm.reset();
        auto callbacks = std::make_unique<StreamCallbacks>(
            StreamCallbacks{std::move(data), std::move(error), config.channels});
        return std::make_unique<PulseOutputStream>(std::move(link_), std::move(callbacks));
    }

  private:
    std::unique_ptr<Link> link_;  // moves into the stream it builds
    OutputSink sink_;
};

}  // namespace

std::optional<std::unique_ptr<OutputDevice>> pulse_output_device() {
    auto link = Keeper::instance().take();
    if (!link)
        link = Link::connect();
    if (!link)
        return std::nullopt;
    std::optional<OutputSink> sink;
    {
        Link::Lock lock(*link);
        sink = link->target_sink();
    }
    if (!sink) {
        Keeper::instance().keep(std::move(link));
        return nullptr;
    }
    return std::make_unique<PulseOutputDevice>(std::move(link), std::move(*sink));
}

}  // namespace velutone::platform
