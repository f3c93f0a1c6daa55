/*
 * Starts one library track while it downloads. play_ondemand starts the download thread and polls
 * the shared byte store on a steady timer until enough bytes have arrived. It then builds the
 * audio output and hands the bytes and the output's sender to a decode thread that runs
 * decode_download. The PlaybackShared block ties these together: its stopped flag goes to the
 * download at its start and to the DownloadBuffer, so setting it ends both. play_ondemand_track
 * wraps this as a page command, taking a StartTicket by stopping every source and storing the
 * session only while that ticket still holds.
 */
#include "ondemand/playback.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <system_error>

#include "app_state.hpp"
#include "log.hpp"
#include "ondemand/download_buffer.hpp"
#include "playback/decode_pipeline.hpp"
#include "playback/pitch_check.hpp"
#include "playback/session_threads.hpp"
#include "tageston.hpp"

namespace velutone::ondemand {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A thread that is detached when it goes out of scope, unless it has been taken.
class LetGo {
  public:
    explicit LetGo(std::thread thread) : thread_(std::move(thread)) {}
    LetGo(const LetGo&) = delete;
    LetGo& operator=(const LetGo&) = delete;
    // Destroying a joinable std::thread calls std::terminate, so a start that returns early must
    // detach its download thread rather than drop it.
    ~LetGo() {
        if (thread_.joinable()) {
            thread_.detach();
        }
    }
    // Afterwards the member is not joinable, so the destructor does nothing; play_ondemand calls
    // this only on success, handing the thread to the session.
    std::thread take() { return std::move(thread_); }

  private:
    std::thread thread_;
};

constexpr std::uint64_t kPrebufferBytes = 262143;  // playback starts above this
constexpr std::chrono::milliseconds kPrebufferStep{50};

enum class Prebuffered { ready, timeout, overtaken };

// The bytes arrived or the download ended; otherwise the start was overtaken, or the time limit
// passed.
runtime::Task<Prebuffered> prebuffer(const DownloadBytes& bytes, std::chrono::seconds limit,
                                     const StartTicket& ticket) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    for (;;) {
        // Readiness is checked before the ticket, so an overtaken start can still answer ready
        // here; play_ondemand reads the ticket again afterwards.
        if (bytes.size() > kPrebufferBytes || bytes.complete()) {
            co_return Prebuffered::ready;
        }
        if (ticket.overtaken()) {
            co_return Prebuffered::overtaken;
        }
        // The elapsed time is truncated to whole seconds: at 15.9 s it counts as 15, below the
        // default limit of 16, so the wait goes on.
        if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start) >= limit) {
            co_return Prebuffered::timeout;
        }
        // Waiting on the timer suspends the coroutine for 50 ms without holding the runtime
        // thread.
        timer.expires_after(kPrebufferStep);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

const playback::PipelineLabels& labels() {
    // A function-local static is built once, on first call, and shared by every decode thread;
    // with rate 48000, 2 channels, 180000 ms and an empty note the line reads "[OnDemand]
    // Decoding: 48000Hz, 2 ch, 180000ms".
    static const playback::PipelineLabels kLabels{
        "[OnDemand]", [](std::uint32_t rate, std::uint16_t channels, std::uint64_t duration_ms,
                         const std::string& note) {
            return fmt::format("[OnDemand] Decoding: {}Hz, {} ch, {}ms{}", rate, channels,
                               duration_ms, note);
        }};
    return kLabels;
}

// An overtaken start ends its download as a dropped session does, and answers why.
std::unexpected<std::string> give_way(PlaybackShared& shared) {
    // The download was given this flag at its start, so setting it ends the transfer before LetGo
    // detaches the download thread.
    shared.stopped.store(true);
    return std::unexpected(std::string(kOvertaken));
}

}  // namespace

std::expected<void, std::string> decode_download(std::shared_ptr<const DownloadBytes> bytes,
                                                 playback::PipelineRun run) {
    // The aliasing constructor shares ownership of the whole PlaybackShared while pointing at its
    // flag, so the block stays alive as long as the buffer holds the pointer.
    std::shared_ptr<const std::atomic<bool>> stopped(run.shared, &run.shared->stopped);
    // The lambda copies `bytes` before the next statement moves it into the buffer; in the other
    // order it would capture an empty pointer.
    run.cut_short = [bytes] { return bytes->cut_short(); };
    auto source = audio::probe_and_open(
        audio::MediaSourceStream(std::make_unique<DownloadBuffer>(std::move(bytes), stopped)),
        "flac");
    if (!source) {
        return std::unexpected(source.error());
    }
    return playback::run_decode_pipeline(std::move(*source), std::move(run), labels());
}

double cents_to(double target_hz) {
    // For a target of 440 Hz: 1200 · log2(440 / 428.7) ≈ +45.0 cents; any target below 428.7 Hz
    // gives negative cents.
    return 1200.0 * std::log2(target_hz / kLibraryPitchHz);
}

std::optional<std::string> refuse_target(std::optional<double> target_hz) {
    return playback::refuse_pitch("target pitch", target_hz);
}

runtime::Task<std::expected<OnDemandSession, std::string>> play_ondemand(std::string url,
                                                                         double target_hz,
                                                                         StartTicket ticket,
                                                                         PlayOptions options) {
    auto shared = std::make_shared<PlaybackShared>();
    auto bytes = std::make_shared<DownloadBytes>();
    std::shared_ptr<const std::atomic<bool>> stopped(shared, &shared->stopped);
    // A failure here returns before any thread exists, so there is nothing to let go.
    auto started = start_download(std::move(url), bytes, stopped, options.download);
    if (!started) {
        co_return std::unexpected(started.error());
    }
    // A start that fails from here on leaves the download to end by itself.
    LetGo download(std::move(*started));

    const Prebuffered buffered = co_await prebuffer(*bytes, options.prebuffer_limit, ticket);
    if (buffered == Prebuffered::timeout) {
        co_return std::unexpected(std::string("Download timeout"));
    }
    // The ticket is read once more because prebuffer answers ready before it looks at the ticket.
    if (buffered == Prebuffered::overtaken || ticket.overtaken()) {
        co_return give_way(*shared);
    }
    // The output is built at the probed rate with two channels, and the same rate goes into the
    // pipeline run.
    const std::uint32_t rate = audio::output::AudioOutput::probe_best_format();
    auto output = audio::output::AudioOutput::create({rate, 2});
    if (!output) {
        co_return std::unexpected(output.error());
    }
    playback::PipelineRun run{output->take_sender(), shared, cents_to(target_hz), rate};
    log::out("[OnDemand] Pitching {:.1f} Hz → {:.1f} Hz ({:+.1f} cents)", kLibraryPitchHz,
             target_hz, run.cents);

    std::thread decode;
    try {
        // The lambda takes its own copy of `shared` and moves in the bytes, the run with the
        // output's sender, and the reporter, so nothing it uses lives on the coroutine frame.
        decode = std::thread([shared, bytes = std::move(bytes), run = std::move(run),
                              report = std::move(options.on_decode_failure)]() mutable {
            // The sender goes with the body, also when it throws.
            (void)playback::run_decode_thread(*shared, "[OnDemand]", [&] {
                auto ended = decode_download(std::move(bytes), std::move(run));
                // Read before `run_decode_thread` sets it: set now only by a stop.
                if (!ended && report && !shared->stopped.load()) {
                    report(ended.error());
                }
                return ended;
            });
        });
    } catch (const std::system_error& e) {
        // std::thread's constructor throws std::system_error when no thread can be started; the
        // output built above is then dropped, and LetGo detaches the download.
        co_return std::unexpected(fmt::format("Failed to spawn decode thread: {}", e.what()));
    }
    // take empties the LetGo, so the download thread now belongs to the session and is not
    // detached.
    co_return OnDemandSession(std::move(shared), download.take(), std::move(decode),
                              std::move(*output));
}

runtime::Task<CommandResult> play_ondemand_track(CommandContext& ctx, std::string url,
                                                 std::optional<double> target_hz,
                                                 PlayOptions options) {
    // The target is checked before stop_all_audio, so a refused target leaves the current playback
    // running.
    if (auto refusal = refuse_target(target_hz)) {
        co_return std::unexpected(*refusal);
    }
    const StartTicket ticket = co_await ctx.state.stop_all_audio(SourceKind::ondemand);
    const double target = target_hz ? *target_hz : tageston::get_today().hz;
    if (!options.on_decode_failure && ctx.emit) {
        // The reporter copies the URL because `url` is moved into play_ondemand below.
        options.on_decode_failure = [emit = ctx.emit, url](const std::string& message) {
            emit(kDecodeFailedEvent, {{"url", url}, {"message", message}});
        };
    }
    auto session = co_await play_ondemand(std::move(url), target, ticket, std::move(options));
    if (!session) {
        co_return std::unexpected(session.error());
    }
    // A session that lost to a later start or a stop is not stored; the answer is then the
    // overtaken message.
    if (!co_await store_unless_overtaken(ctx.state.ondemand_session, std::move(*session), ticket)) {
        co_return std::unexpected(std::string(kOvertaken));
    }
    // nullptr makes the command's answer JSON null.
    co_return nullptr;
}

}  // namespace velutone::ondemand
