// The sound output: a bounded channel of chunks drained by the default device's render callback.
//
// Calling order of every start command: `probe_best_format()`, `AudioOutput::create` with the
// probed rate and 2 channels, `take_sender()`, hand the sender to the source thread, keep the
// `AudioOutput` in the session and destroy it on stop.
//
// An output ends in one of two ways:
// - destroying the `AudioOutput` sets its stop flag: the device plays for at most about 100 ms
//   more, then the stream is released and whatever is still queued is discarded (later sends
//   fail);
// - releasing the last sender lets every queued chunk play; then "[Audio] Channel closed —
//   letting device flush..." is printed and the stream is released 300 ms later.
//
// Threads:
// - the start command's task: `probe_best_format`, `create`, `take_sender`, destruction;
// - the output thread (detached, never joined): `run_output_thread` / `run_device_output`,
//   which open the stream, poll the flags every 100 ms and release the stream;
// - the device's real-time thread: `render_callback` and `stream_error_callback`;
// - the source thread: sends on the channel (a full channel blocks it; that is all the pacing).
#pragma once

#include "audio/chunk_channel.hpp"
#include "platform/audio_device.hpp"
#include "platform/hw_properties.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velutone::audio::output {

struct OutputFormat {
    std::uint32_t sample_rate = 0;  // Hz
    std::uint16_t channels = 0;     // every caller passes 2; the output always plays stereo
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// Stream buffer asked of a device that states a buffer-size range (clamped to it).
inline constexpr std::uint32_t kRequestedBufferFrames = 8192;
// Room the leftover buffer is created with, in samples.
inline constexpr std::size_t kLeftoverReserve = 16384;
// The rate negotiation's target.
inline constexpr std::uint32_t kTargetSampleRate = 192000;

class AudioOutput {
  public:
    // The rate to open outputs at: the negotiation with the default device for 192000 Hz.
    // Blocks briefly on the sound server; never fails.
    static std::uint32_t probe_best_format();
    static std::uint32_t probe_best_format(platform::HardwareProperties& hw);

    // Creates the channel (8 chunks) and the stop flag and starts the output thread on the
    // default device (or `host`'s). Fails only when the thread cannot be created: "Failed to
    // spawn audio thread: {}". A device that is missing or refuses the stream does not make
    // this fail: the output thread prints the error and ends, and sends then fail.
    static std::expected<AudioOutput, std::string> create(OutputFormat format);
    static std::expected<AudioOutput, std::string> create(
        OutputFormat format, std::shared_ptr<platform::AudioHost> host);

    // Moves the sending end out. A second call is a contract violation: it prints "sender
    // already taken" and aborts.
    ChunkSender take_sender();

    AudioOutput(AudioOutput&& other) noexcept;
    AudioOutput& operator=(AudioOutput&& other) noexcept;
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
    // Sets the stop flag and detaches the output thread; does not join, drain or wait.
    ~AudioOutput();

    // Leaves the output running on its own without setting the stop flag: the output thread is
    // detached and ends only once every sender is gone and the queue has played (how the live
    // stream lets its output go). The `AudioOutput` is empty afterwards.
    void abandon() && noexcept;

  private:
    AudioOutput() = default;
    void release() noexcept;

    std::optional<ChunkSender> sender_;
    Flag stop_;
    std::optional<std::thread> thread_;
};

// Body of the output thread: opens the default device's stream at `sample_rate` with the
// render callback (which takes over `receiver`), prints the "[DIAG]" description of the device,
// then polls `stop` and the channel's closed state every 100 ms. Errors: "No output device
// found", "Failed to build device stream: {}", "Failed to start device stream: {}".
std::expected<void, std::string> run_device_output(platform::AudioHost& host,
                                                   ChunkReceiver receiver, Flag stop,
                                                   std::uint32_t sample_rate);

// `run_device_output`, printing "[Audio] device output error: {}" on standard error on failure.
void run_output_thread(std::shared_ptr<platform::AudioHost> host, ChunkReceiver receiver, Flag stop,
                       std::uint32_t sample_rate);

// Real-time render callback state: the receiving end, the leftover buffer and the closed flag.
//
// Rules of the render callback (device thread): it never waits on a lock and never blocks on the
// channel; it plays silence when nothing is queued; samples are never dropped or reordered, and
// chunk boundaries need not match device buffers. It may grow the leftover buffer, free chunk
// storage and print its "[DIAG] callback" lines (the first five calls of the process, then every
// 200th, counted process-wide).
class RenderCallback {
  public:
    RenderCallback(ChunkReceiver receiver, Flag closed);
    void operator()(std::span<float> buffer);
    std::size_t leftover_samples() const { return leftover_.size(); }

  private:
    ChunkReceiver receiver_;
    std::vector<float> leftover_;
    Flag closed_;
};

// Fills `buffer` (interleaved stereo) from `leftover`, then from the channel; sets `closed` when
// the channel is empty and every sender is gone; pads with silence.
void render_callback(std::span<float> buffer, ChunkReceiver& receiver, std::vector<float>& leftover,
                     std::atomic<bool>& closed);

// Render-callback calls in this process so far (never reset; shared by every output).
std::uint64_t render_callback_count();

// Prints "[Audio] device stream error: {}" on standard error, nothing else.
void stream_error_callback(const std::string& description);

}  // namespace velutone::audio::output
