/*
 * Plays a remote track while it downloads. play_ondemand starts the download into a shared byte
 * buffer, then polls every 50 ms until more than kPrebufferBytes have arrived, the download has
 * ended or the time limit passes. It then opens a two-channel output at the probed rate and starts
 * a decode thread. That thread reads the growing buffer through DownloadBuffer and runs the decode
 * pipeline, shifted by the cents from kLibraryPitchHz to the target. The stopped flag in
 * PlaybackShared reaches the download, the buffer reader and the pipeline through aliasing
 * pointers. play_ondemand_track validates the target, stops all other audio and stores the new
 * session in the AppState slot.
 */
#include "ondemand/playback.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <system_error>

#include "log.hpp"
#include "ondemand/download_buffer.hpp"
#include "playback/decode_pipeline.hpp"
#include "tageston.hpp"

namespace velutone::ondemand {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The size must exceed this value, so playback can start once 262144 bytes have arrived, or
// earlier if the download finishes.
constexpr std::uint64_t kPrebufferBytes = 262143;  // playback starts above this
constexpr std::chrono::milliseconds kPrebufferStep{50};

// The bytes arrived, the download ended, or the time limit passed (false).
runtime::Task<bool> prebuffer(const DownloadBytes& bytes, std::chrono::seconds limit) {
    // The timer waits on the coroutine's own executor, so polling sleeps without blocking a
    // thread.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    for (;;) {
        // The data is checked before the clock, so bytes that arrive just as the limit passes
        // still count as success.
        if (bytes.size() > kPrebufferBytes || bytes.complete()) {
            co_return true;
        }
        // Elapsed time is truncated to whole seconds, so a 5 s limit fails only after at least 5
        // full seconds.
        if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start) >= limit) {
            co_return false;
        }
        timer.expires_after(kPrebufferStep);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

const playback::PipelineLabels& labels() {
    static const playback::PipelineLabels kLabels{
        "[OnDemand]",
        [](std::uint32_t rate, std::uint16_t channels, std::uint64_t duration_ms,
           const std::string& note) {
            return fmt::format("[OnDemand] Decoding: {}Hz, {} ch, {}ms{}", rate, channels,
                               duration_ms, note);
        }};
    return kLabels;
}

// The decode thread's body: open the growing download, then the pipeline.
std::expected<void, std::string> decode_download(std::shared_ptr<DownloadBytes> bytes,
                                                 playback::PipelineRun run) {
    // This aliasing pointer points at the flag but owns the whole PlaybackShared, so the flag
    // outlives run once run is moved below.
    std::shared_ptr<const std::atomic<bool>> stopped(run.shared, &run.shared->stopped);
    auto source = audio::probe_and_open(
        audio::MediaSourceStream(std::make_unique<DownloadBuffer>(std::move(bytes), stopped)),
        "flac");
    if (!source) {
        return std::unexpected(source.error());
    }
    return playback::run_decode_pipeline(std::move(*source), std::move(run), labels());
}

}  // namespace

// The result is the interval in cents: twice kLibraryPitchHz gives 1200, and kLibraryPitchHz
// itself gives 0.
double cents_to(double target_hz) { return 1200.0 * std::log2(target_hz / kLibraryPitchHz); }

std::optional<std::string> refuse_target(std::optional<double> target_hz) {
    // A missing target is accepted, since the caller then uses the day's pitch; NaN, infinities,
    // zero and negative values are refused.
    if (!target_hz || (std::isfinite(*target_hz) && *target_hz > 0.0)) {
        return std::nullopt;
    }
    return fmt::format("Invalid target pitch {} Hz: a positive, finite frequency is required",
                       *target_hz);
}

runtime::Task<std::expected<OnDemandSession, std::string>> play_ondemand(std::string url,
                                                                         double target_hz,
                                                                         PlayOptions options) {
    auto shared = std::make_shared<PlaybackShared>();
    auto bytes = std::make_shared<DownloadBytes>();
    std::shared_ptr<const std::atomic<bool>> stopped(shared, &shared->stopped);
    // The download shares the byte buffer and watches the same stopped flag as the session.
    auto download = start_download(std::move(url), bytes, stopped, options.download);
    if (!download) {
        co_return std::unexpected(download.error());
    }
    // From here on a failed start leaves the download to end by itself.
    auto leave_download = [&download] { download->detach(); };

    // If this fails, the downloaded bytes and shared state are released when the download ends.
    if (!co_await prebuffer(*bytes, options.prebuffer_limit)) {
        leave_download();
        co_return std::unexpected(std::string("Download timeout"));
    }
    // The output is always stereo, at whatever rate the device reports as best.
    const std::uint32_t rate = audio::output::AudioOutput::probe_best_format();
    auto output = audio::output::AudioOutput::create({rate, 2});
    if (!output) {
        leave_download();
        co_return std::unexpected(output.error());
    }
    playback::PipelineRun run{output->take_sender(), shared, cents_to(target_hz), rate};
    log::out("[OnDemand] Pitching {:.1} Hz → {:.1} Hz ({:+.1} cents)", kLibraryPitchHz, target_hz,
             run.cents);

    std::thread decode;
    try {
        decode = std::thread([bytes = std::move(bytes), run = std::move(run)]() mutable {
            (void)decode_download(std::move(bytes), std::move(run));  // the result is never shown
        });
    } catch (const std::system_error& e) {
        leave_download();
        co_return std::unexpected(fmt::format("Failed to spawn decode thread: {}", e.what()));
    }
    co_return OnDemandSession(std::move(shared), std::move(*download), std::move(decode),
                              std::move(*output));
}

runtime::Task<CommandResult> play_ondemand_track(CommandContext& ctx, std::string url,
                                                 std::optional<double> target_hz) {
    // The target is validated before any audio is stopped, so an invalid request leaves current
    // playback running.
    if (auto refusal = refuse_target(target_hz)) {
        co_return std::unexpected(*refusal);
    }
    co_await ctx.state.stop_all_audio();
    // Without an explicit target, the day's pitch from tageston is used.
    const double target = target_hz ? *target_hz : tageston::get_today().hz;
    auto session = co_await play_ondemand(std::move(url), target);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    {
        // The slot's lock is held only for the assignment.
        auto slot = co_await ctx.state.ondemand_session.lock();
        *slot = std::move(*session);  // a session stored meanwhile is dropped here
    }
    // nullptr is the success value of CommandResult.
    co_return nullptr;
}

runtime::Task<CommandResult> stop_ondemand(CommandContext& ctx) {
    co_await ctx.state.stop_ondemand();
    co_return nullptr;
}

}  // namespace velutone::ondemand
