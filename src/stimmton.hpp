// The tuning tone: a pure sine at the given A4 frequency on both channels of the default output,
// generated at the output's rate with a 50 ms linear fade-in and, when stopped, a 50 ms fade-out.
//
// Threads: the commands and `play_stimmton` run on a runtime worker; `StimmtonSession::stop`
// blocks that worker until the generator has queued its fade-out. The generator thread
// "Stimmton" sends 512-frame chunks; its pacing is entirely the output channel's.
#pragma once

#include "audio/chunk_channel.hpp"
#include "audio/output.hpp"
#include "command_context.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace velutone::stimmton {

inline constexpr std::size_t kChunkFrames = 512;

namespace detail {
struct GeneratorExit;  // signalled when the generator thread ends
}

class StimmtonSession {
  public:
    StimmtonSession(audio::output::Flag stop_flag, std::thread generator_thread,
                    audio::output::AudioOutput output,
                    std::shared_ptr<detail::GeneratorExit> generator_exit = nullptr);
    StimmtonSession(StimmtonSession&& other) noexcept;
    StimmtonSession& operator=(StimmtonSession&& other) noexcept;
    // Without `stop`: sets the stop flag only; the generator is detached, the output dropped.
    ~StimmtonSession();

    // Sets the stop flag, waits for the generator to queue its fade-out and end, drops the
    // output and prints "[Stimmton] Stopped". If the generator cannot finish (the device stopped
    // taking chunks), the output is dropped first so that its send fails.
    void stop();

  private:
    void release() noexcept;

    audio::output::Flag stop_flag_;
    std::optional<std::thread> generator_thread_;
    std::optional<audio::output::AudioOutput> output_;
    std::shared_ptr<detail::GeneratorExit> generator_exit_;
};

// Builds the output (negotiated rate, 2 channels) and starts the generator. Errors: the
// output's "Failed to spawn audio thread: {}" unchanged, or "Failed to spawn stimmton thread: {}".
std::expected<StimmtonSession, std::string> play_stimmton(double hz);
std::expected<StimmtonSession, std::string> play_stimmton(
    double hz, platform::HardwareProperties& hw, std::shared_ptr<platform::AudioHost> host);

// The generator body: sends chunks of at most 512 frames until the stop flag has been seen and
// the fade-out is queued ("[Stimmton] Fade-out complete"), or a send fails (silently).
// Every frame's gain is tested in this order: fade-in, fade-out, 1. A NaN sample gives 0.
void run_generator(audio::ChunkSender sender, audio::output::Flag stop_flag, double hz,
                   std::uint32_t sample_rate);

// The sample value of sin(phase) × gain at full scale, truncated and saturated.
std::int32_t to_sample(double value);

// The answer of a start that a later start or a stop of the tone has overtaken.
inline constexpr char kOvertaken[] = "Stimmton stopped before playback";

// Commands. `start_stimmton` stops every source first (taking its ticket), then starts the tone
// and stores it; answers null or the start's error. A start that a later start or a stop of the
// tone has overtaken (checked before the output is built and under the slot's lock) stores
// nothing, drops what it built and answers `kOvertaken`. `stop_stimmton` marks the tone's
// pending start as overtaken, stops the stored tone and answers null.
runtime::Task<CommandResult> start_stimmton(CommandContext& context, double hz);
runtime::Task<CommandResult> stop_stimmton(CommandContext& context);

}  // namespace velutone::stimmton
