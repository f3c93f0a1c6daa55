/*
 * Runs the tuning tone on its own thread and ties its lifetime to a session. start_stimmton takes
 * its ticket and play_stimmton opens a stereo output. start_generator then hands the output's
 * sender to a thread running run_generator, which sends Generator chunks until its fade-out ends
 * or a send fails, then signals GeneratorExit. A session's stop sets the flag, waits up to 2 s for
 * that signal, drops the output if it never comes, then joins.
 */
#include "stimmton.hpp"

#include "app_state.hpp"
#include "log.hpp"
#include "runtime/guard.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numbers>
#include <system_error>
#include <utility>

namespace velutone::stimmton {
namespace {

using namespace std::chrono_literals;
using audio::output::AudioOutput;
using audio::output::Flag;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// How long `stop` lets the generator finish its fade-out before it cuts the output: far more
// than the fade and a full channel take at any rate.
constexpr std::chrono::milliseconds kFadeOutBound = 2s;

// The per-thread state of the generator.
struct Generator {
    // At 440 Hz and 48 kHz the step is 440 x 2pi / 48000, about 0.0576 rad, and fade_length is
    // 2400 frames. A stop seen at the start sets fade_start 0, so the fade-in still runs and frame
    // 2400 becomes the ending zero frame.
    Generator(double hz, std::uint32_t rate, bool stop_seen)
        : step(hz * kTwoPi / static_cast<double>(rate)),
          fade_length(static_cast<std::uint64_t>(0.05 * static_cast<double>(rate))),
          fading_out(stop_seen) {}

    const double step;
    const std::uint64_t fade_length;
    double phase = 0.0;
    std::uint64_t generated = 0;
    bool fading_out;
    std::uint64_t fade_start = 0;

    // The gain of frame n; sets `last` on the zero frame that ends the fade-out.
    double gain(std::uint64_t n, bool& last) const {
        const auto fade = static_cast<double>(fade_length);
        // Fade-in is tested first: with a 2400-frame fade and a stop seen at frame 512, frames
        // below 2400 still ramp up, and frame 2400 gets 1 - 1888/2400, about 0.21.
        if (n < fade_length)
            return static_cast<double>(n) / fade;
        if (fading_out) {
            const std::uint64_t k = n - fade_start;
            if (k < fade_length)
                return 1.0 - static_cast<double>(k) / fade;
            // Reached at k == fade_length, so the fade-out lasts fade_length frames plus this zero
            // frame.
            last = true;
            return 0.0;
        }
        return 1.0;
    }

    // The next chunk; `last` tells whether it ends with the last frame of the fade-out.
    audio::AudioChunk next_chunk(bool& last) {
        audio::AudioChunk chunk;
        chunk.channels = 2;
        chunk.samples.reserve(kChunkFrames * 2);
        // The loop ends right after the frame that set `last`, so the final chunk may hold fewer
        // than 512 frames, each written twice for the two channels.
        for (std::size_t i = 0; i < kChunkFrames && !last; ++i) {
            const std::int32_t value =
                to_sample(std::sin(phase) * gain(generated + i, last) * 2147483647.0);
            chunk.samples.push_back(value);
            chunk.samples.push_back(value);
            phase += step;
            if (phase > kTwoPi)
                phase -= kTwoPi;
        }
        return chunk;
    }
};

}  // namespace

namespace detail {
// ended is set under the mutex and waited on with a predicate, so a signal that comes before the
// wait is not lost; wait_for answers false only if the timeout passes first.
struct GeneratorExit {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;

    void signal() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return ended; });
    }
};
}  // namespace detail

std::int32_t to_sample(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

void run_generator(audio::ChunkSender sender, Flag stop_flag, double hz,
                   std::uint32_t sample_rate) {
    // The flag is read once before the first chunk, so a session that is stopped before its thread
    // runs starts out already fading.
    Generator g(hz, sample_rate, stop_flag->load());
    for (;;) {
        bool last = false;
        auto chunk = g.next_chunk(last);
        const std::uint64_t frames = chunk.samples.size() / 2;
        if (!sender.send(std::move(chunk)))
            return;
        if (last) {
            log::out("[Stimmton] Fade-out complete");
            return;
        }
        // generated grows only after a successful send, so frame numbers continue across chunks;
        // the flag is checked between chunks, so a fade-out begins at a chunk boundary.
        g.generated += frames;
        if (stop_flag->load() && !g.fading_out) {
            g.fading_out = true;
            g.fade_start = g.generated;
        }
    }
}

// ---- session ----

StimmtonSession::StimmtonSession(Flag stop_flag, std::thread generator_thread, AudioOutput output,
                                 std::shared_ptr<detail::GeneratorExit> generator_exit)
    : stop_flag_(std::move(stop_flag)),
      generator_thread_(std::move(generator_thread)),
      output_(std::move(output)),
      generator_exit_(std::move(generator_exit)) {}

// std::exchange is used because a moved-from std::optional stays engaged; emptying the source
// leaves its destructor no thread to detach and no output to drop.
StimmtonSession::StimmtonSession(StimmtonSession&& other) noexcept
    : stop_flag_(std::move(other.stop_flag_)),
      generator_thread_(std::exchange(other.generator_thread_, std::nullopt)),
      output_(std::exchange(other.output_, std::nullopt)),
      generator_exit_(std::move(other.generator_exit_)) {}

StimmtonSession& StimmtonSession::operator=(StimmtonSession&& other) noexcept {
    if (this != &other) {
        // Releasing first matters: move-assigning over a joinable std::thread would call
        // std::terminate.
        release();
        stop_flag_ = std::move(other.stop_flag_);
        generator_thread_ = std::exchange(other.generator_thread_, std::nullopt);
        output_ = std::exchange(other.output_, std::nullopt);
        generator_exit_ = std::move(other.generator_exit_);
    }
    return *this;
}

StimmtonSession::~StimmtonSession() {
    release();
}

// Detaches instead of joining; the thread keeps its own copies of the flag and sender, and it ends
// after its fade-out or on a failed send.
void StimmtonSession::release() noexcept {
    if (stop_flag_)
        stop_flag_->store(true);
    if (generator_thread_ && generator_thread_->joinable())
        generator_thread_->detach();
    generator_thread_.reset();
    output_.reset();
    stop_flag_.reset();
}

void StimmtonSession::stop() {
    if (stop_flag_)
        stop_flag_->store(true);
    // With no exit signal (the constructor's default null), the join below waits without a bound.
    if (generator_thread_ && generator_thread_->joinable()) {
        // A device that stopped taking chunks (lost while playing) leaves the generator blocked
        // in its send for good; dropping the output then makes that send fail.
        if (generator_exit_ && !generator_exit_->wait_for(kFadeOutBound))
            output_.reset();
        generator_thread_->join();
    }
    generator_thread_.reset();
    output_.reset();
    log::out("[Stimmton] Stopped");
}

}  // namespace velutone::stimmton

// ---- start ----

namespace velutone::stimmton {
namespace {

std::expected<StimmtonSession, std::string> start_generator(double hz, std::uint32_t rate,
                                                            AudioOutput output) {
    log::out("[Stimmton] Audio: {} kHz, device", rate / 1000);
    auto sender = output.take_sender();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto exit = std::make_shared<detail::GeneratorExit>();
    try {
        // std::thread throws std::system_error when it cannot start a thread; the lambda then
        // never runs.
        std::thread thread([sender = std::move(sender), stop_flag, hz, rate, exit]() mutable {
            pthread_setname_np(pthread_self(), "Stimmton");
            // The sender goes with the generator, also when it throws: the channel closes.
            runtime::guarded([&] { run_generator(std::move(sender), stop_flag, hz, rate); },
                             [](std::string_view what) { log::err("[Stimmton] Error: {}", what); });
            // Signalled once the guarded call returns, so stop's wait also ends when the generator
            // quits on a failed send.
            exit->signal();
        });
        return StimmtonSession(std::move(stop_flag), std::move(thread), std::move(output),
                               std::move(exit));
    } catch (const std::system_error& e) {
        // `output` is dropped on return: its output thread ends.
        return std::unexpected(
            fmt::format("Failed to spawn stimmton thread: {}", e.code().message()));
    }
}

}  // namespace

std::expected<StimmtonSession, std::string> play_stimmton(
    double hz, platform::HardwareProperties& hw, std::shared_ptr<platform::AudioHost> host) {
    log::out("[Stimmton] A4 = {:.2f} Hz", hz);
    const std::uint32_t rate = AudioOutput::probe_best_format(hw);
    auto output = AudioOutput::create({rate, 2}, std::move(host));
    if (!output)
        return std::unexpected(output.error());
    return start_generator(hz, rate, std::move(*output));
}

std::expected<StimmtonSession, std::string> play_stimmton(double hz) {
    return play_stimmton(hz, *platform::pulse_hardware_properties(),
                         platform::default_audio_host());
}

runtime::Task<CommandResult> start_stimmton(CommandContext& context, double hz) {
    const StartTicket ticket = co_await context.state.stop_all_audio(SourceKind::stimmton);
    if (ticket.overtaken())  // before the output is built: an overtaken start never sounds
        co_return std::unexpected(std::string(kOvertaken));
    auto session = play_stimmton(hz);
    if (!session)
        co_return std::unexpected(session.error());
    // An overtaken tone is dropped: told to stop, not waited for.
    if (!co_await store_unless_overtaken(context.state.stimmton_session, std::move(*session),
                                         ticket))
        co_return std::unexpected(std::string(kOvertaken));
    co_return nullptr;
}

runtime::Task<CommandResult> stop_stimmton(CommandContext& context) {
    // The stop is marked before the await, so a start that already holds its ticket but has not
    // yet stored its session finds itself overtaken and stores nothing.
    context.state.start_order.stop(SourceKind::stimmton);
    co_await context.state.stop_stimmton();
    co_return nullptr;
}

}  // namespace velutone::stimmton
