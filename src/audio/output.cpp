/*
 * Runs the sound output. create builds the chunk channel and a shared stop flag, then starts a
 * thread that opens the default device's stereo stream with a RenderCallback owning the receiver.
 * The render callback turns queued integer chunks into floats through a leftover buffer, and
 * raises a shared closed flag once the channel is empty and every sender is gone. The output
 * thread polls that flag and the stop flag, then releases the stream. The AudioOutput holds the
 * sender until take_sender; its destructor raises the stop flag, while abandon leaves it unset.
 */
#include "audio/output.hpp"

#include "audio/macos_coreaudio.hpp"
#include "log.hpp"
#include "runtime/guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace velutone::audio::output {
namespace {

using namespace std::chrono_literals;

// Counts render calls across every output in the process; it throttles the diagnostic lines.
std::atomic<std::uint64_t> g_render_calls{0};

std::optional<std::uint32_t> fixed_buffer_frames(const platform::BufferSizeRange& range) {
    if (range.max < kRequestedBufferFrames)
        return range.max;
    if (range.min > kRequestedBufferFrames)
        return range.min;
    return kRequestedBufferFrames;
}

void print_device_description(platform::OutputDevice& device, std::uint32_t sample_rate) {
    log::out("[DIAG] requested sample_rate  = {} Hz", sample_rate);
    const auto name = device.name();
    log::out("[DIAG] device.name()          = {}", name ? *name : name.error());
    if (const auto config = device.default_output_config())
        log::out("[DIAG] default_output_config = {} Hz, {} ch, {}", config->sample_rate,
                 config->channels, config->sample_format);
    if (const auto configs = device.supported_output_configs()) {
        for (std::size_t i = 0; i < configs->size(); ++i) {
            const auto& c = (*configs)[i];
            log::out("[DIAG] supported #{}: {}..{} Hz, {} ch, {}", i, c.min_sample_rate,
                     c.max_sample_rate, c.channels, c.sample_format);
        }
    }
}

// The stream's buffer: 8192 frames clamped to a stated range, else the library's default.
std::optional<std::uint32_t> choose_buffer_frames(platform::OutputDevice& device) {
    const auto config = device.default_output_config();
    if (!config || !config->buffer_size)
        return std::nullopt;
    // fixed_buffer_frames always holds a value, which the log line reads directly.
    const auto frames = fixed_buffer_frames(*config->buffer_size);
    log::out("[Audio] device buffer: Fixed({} frames) [device range {}..{}]", *frames,
             config->buffer_size->min, config->buffer_size->max);
    return frames;
}

// stop is checked first, so a stop request skips the flush wait even when the channel has also
// closed.
void poll_until_done(const std::atomic<bool>& stop, const std::atomic<bool>& closed) {
    for (;;) {
        if (stop.load())
            return;
        if (closed.load()) {
            log::out("[Audio] Channel closed — letting device flush...");
            // The 300 ms gives the device time to play the buffers it already holds before the
            // stream is released.
            std::this_thread::sleep_for(300ms);
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace

// ---- AudioOutput ----

std::uint32_t AudioOutput::probe_best_format() {
    return macos_coreaudio::negotiate_output_rate(kTargetSampleRate);
}

std::uint32_t AudioOutput::probe_best_format(platform::HardwareProperties& hw) {
    return macos_coreaudio::negotiate_output_rate(hw, kTargetSampleRate);
}

std::expected<AudioOutput, std::string> AudioOutput::create(OutputFormat format) {
    return create(format, platform::default_audio_host());
}

std::expected<AudioOutput, std::string> AudioOutput::create(
    OutputFormat format, std::shared_ptr<platform::AudioHost> host) {
    // The receiver goes to the thread; the sender stays here until take_sender.
    auto [sender, receiver] = make_chunk_channel(kChunkChannelCapacity);
    AudioOutput output;
    output.sender_.emplace(std::move(sender));
    output.stop_ = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread gets its own copy of the stop flag pointer, so the flag outlives this
        // object's copy.
        output.thread_.emplace(run_output_thread, std::move(host), std::move(receiver),
                               output.stop_, format.sample_rate);
    } catch (const std::system_error& e) {
        // Nothing started: the channel and the flag go with `output`.
        output.stop_.reset();
        return std::unexpected(fmt::format("Failed to spawn audio thread: {}", e.code().message()));
    }
    return output;
}

ChunkSender AudioOutput::take_sender() {
    if (!sender_) {
        log::err("sender already taken");
        // A second take aborts rather than handing out an empty sender.
        std::abort();
    }
    ChunkSender sender = std::move(*sender_);
    sender_.reset();
    return sender;
}

AudioOutput::AudioOutput(AudioOutput&& other) noexcept
    : sender_(std::exchange(other.sender_, std::nullopt)),
      stop_(std::move(other.stop_)),
      thread_(std::exchange(other.thread_, std::nullopt)) {}

AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
    if (this != &other) {
        // Releases this output first, which raises its own stop flag, before taking over the
        // other's parts.
        release();
        sender_ = std::exchange(other.sender_, std::nullopt);
        stop_ = std::move(other.stop_);
        thread_ = std::exchange(other.thread_, std::nullopt);
    }
    return *this;
}

AudioOutput::~AudioOutput() {
    release();
}

void AudioOutput::abandon() && noexcept {
    stop_.reset();  // dropped unset: nothing will stop this output but its closed channel
    // stop_ is already null, so release raises no flag; it only drops the sender and detaches the
    // thread.
    release();
}

void AudioOutput::release() noexcept {
    // A moved-from or abandoned output holds no flag, so nothing is set.
    if (stop_)
        stop_->store(true);
    sender_.reset();
    stop_.reset();
    if (thread_ && thread_->joinable())
        thread_->detach();
    thread_.reset();
}

// ---- output thread ----

std::expected<void, std::string> run_device_output(platform::AudioHost& host,
                                                   ChunkReceiver receiver, Flag stop,
                                                   std::uint32_t sample_rate) {
    auto device = host.default_output_device();
    if (!device)
        return std::unexpected("No output device found");
    print_device_description(*device, sample_rate);
    // Always two channels; with no stated buffer range, the buffer size is left to the library.
    const platform::StreamConfig config{2, sample_rate, choose_buffer_frames(*device)};

    // Shared between the render callback, which raises it, and the poll loop below, which reads
    // it.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto stream = device->build_output_stream(config, RenderCallback(std::move(receiver), closed),
                                              stream_error_callback);
    if (!stream)
        return std::unexpected("Failed to build device stream: " + stream.error());
    if (auto played = (*stream)->play(); !played)
        return std::unexpected("Failed to start device stream: " + played.error());
    log::out("[Audio] device stream started: {}Hz, 2ch, f32 (NO RING BUFFER)", sample_rate);

    // Blocks this thread until stop or closed is raised; the stream keeps playing meanwhile.
    poll_until_done(*stop, *closed);
    // Releasing the stream stops the device and discards the receiver with what it holds.
    stream->reset();
    return {};
}

void run_output_thread(std::shared_ptr<platform::AudioHost> host, ChunkReceiver receiver, Flag stop,
                       std::uint32_t sample_rate) {
    // Names the thread for debuggers and system tools.
    pthread_setname_np(pthread_self(), "audio-output");
    // The receiver goes with the body, also when it throws: later sends fail.
    const auto result = runtime::guarded(
        [&] { return run_device_output(*host, std::move(receiver), std::move(stop), sample_rate); },
        runtime::fault_as_error<std::expected<void, std::string>>());
    if (!result)
        log::err("[Audio] device output error: {}", result.error());
}

// ---- render callback ----

RenderCallback::RenderCallback(ChunkReceiver receiver, Flag closed)
    : receiver_(std::move(receiver)), closed_(std::move(closed)) {
    leftover_.reserve(kLeftoverReserve);
}

void RenderCallback::operator()(std::span<float> buffer) {
    render_callback(buffer, receiver_, leftover_, *closed_);
}

void render_callback(std::span<float> buffer, ChunkReceiver& receiver, std::vector<float>& leftover,
                     std::atomic<bool>& closed) {
    // fetch_add returns the count before this call, so calls 0 to 4 and every multiple of 200 are
    // logged.
    const std::uint64_t call = g_render_calls.fetch_add(1);
    if (call < 5 || call % 200 == 0)
        log::err("[DIAG] callback #{}: data.len() = {}  leftover = {}", call, buffer.size(),
                 leftover.size());

    std::size_t filled = 0;
    // Copies as much leftover as still fits and erases it from the front, keeping the rest in
    // order for the next call.
    const auto copy_leftover = [&] {
        const std::size_t n = std::min(leftover.size(), buffer.size() - filled);
        std::copy_n(leftover.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(filled));
        leftover.erase(leftover.begin(), leftover.begin() + static_cast<std::ptrdiff_t>(n));
        filled += n;
    };

    // The previous call's remainder goes out before any new chunk, so sample order holds across
    // device buffers.
    copy_leftover();
    AudioChunk chunk;
    // Example: a 1024-sample buffer with 300 leftover copies those 300 first. A 2048-sample chunk
    // then fills the other 724, and 1324 samples stay in leftover for the next call.
    while (filled < buffer.size()) {
        const auto status = receiver.try_receive(chunk);
        // An empty channel is not the end: the rest of this buffer is silence, and the channel is
        // tried again on the next call.
        if (status == ChunkReceiver::Status::empty)
            break;
        if (status == ChunkReceiver::Status::disconnected) {
            closed.store(true);
            break;
        }
        // Scales by 2^-31, so 2^30 becomes 0.5 and full-scale integers land at about ±1.
        for (const std::int32_t sample : chunk.samples)
            leftover.push_back(static_cast<float>(sample) * 0x1p-31f);
        chunk = AudioChunk{};  // frees the chunk's storage now
        copy_leftover();
    }
    // Pads only what nothing filled; for a full buffer this range is empty.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.end(), 0.0f);
}

std::uint64_t render_callback_count() {
    return g_render_calls.load();
}

void stream_error_callback(const std::string& description) {
    log::err("[Audio] device stream error: {}", description);
}

}  // namespace velutone::audio::output
