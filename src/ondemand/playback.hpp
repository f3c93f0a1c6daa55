// Playing one track of the on-demand library while it downloads, retuned from the library's
// concert pitch (428.7 Hz) to a target pitch.
//
// `play_ondemand` (the start, after the other sources have been stopped): starts the download
// thread; waits in 50 ms steps, without blocking its runtime thread, until more than 262,143
// bytes have arrived or the download has ended ("Download timeout" after 16 whole seconds);
// negotiates the output rate and builds the `AudioOutput` (its message on failure); prints
// "[OnDemand] Pitching {:.1} Hz → {:.1} Hz ({:+.1} cents)"; starts the decode thread, which
// opens the growing download through a `DownloadBuffer` (hint "flac") and runs the decode
// pipeline with the "[OnDemand]" lines (a download that was cut short ends the track where its
// data ends, without the drain wait); however that thread ends (completed, or a download it
// cannot open or decode), it sets `stopped`, so the session answers `playing` false. On failure
// the download thread is left to end by itself. A start that a later start or a stop has
// overtaken (its ticket, checked at every pre-buffer step and before the output is built) ends
// its download and answers "Track stopped during buffering".
//
// Commands (tasks on the host's runtime, taking the managed `AppState`):
//   play_ondemand_track  refuses a target that is not a positive, finite frequency before
//                        anything is stopped; stops every source, taking its ticket;
//                        `play_ondemand` with the target (today's tone of the day when none is
//                        given); stores the session unless overtaken meanwhile (then it is
//                        dropped and the answer is "Track stopped during buffering"); answers
//                        null. When its decode thread then ends early, the page gets the event
//                        "ondemand-failed" (`kDecodeFailedEvent`). A URL that is not a path on
//                        the station is refused by the download's start after the stop, before
//                        any connection: the start answers the refusal ("Refused download URL
//                        ...", download.hpp) and stores nothing. A redirect that is not https
//                        is refused by the download itself: the start goes on with no bytes,
//                        and the decode thread's open fails, which ends the session.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_context.hpp"
#include "ondemand/download.hpp"
#include "ondemand/download_bytes.hpp"
#include "ondemand/session.hpp"
#include "playback/decode_pipeline.hpp"
#include "runtime/runtime.hpp"
#include "start_order.hpp"

namespace velutone::ondemand {

// The concert pitch of every track of the library.
inline constexpr double kLibraryPitchHz = 428.7;

// The answer of a start that a later start or a stop of the library's playback has overtaken.
inline constexpr char kOvertaken[] = "Track stopped during buffering";

struct PlayOptions {
    DownloadOptions download;
    std::chrono::seconds prebuffer_limit{16};  // tests shorten it
    // Called on the decode thread with the message that ended it early, unless the session was
    // stopped first (a stop, a later start, a dropped session). `play_ondemand_track` sets it to
    // send the event "ondemand-failed"; empty: nothing is told.
    std::function<void(const std::string& message)> on_decode_failure;
};

// The event a decode thread's early end sends to the page, with the payload
// {"url": the track's download URL, "message": the message that ended it}: a download that is
// not audio (an error page, a 404 answer), or that cannot be decoded.
inline constexpr std::string_view kDecodeFailedEvent = "ondemand-failed";

// Cents from the library's pitch to `target_hz`: 1200 · log2(target / 428.7).
double cents_to(double target_hz);

// The decode thread's body: opens `bytes` (a download that may still be growing) through a
// `DownloadBuffer` with the hint "flac" and runs the decode pipeline with the "[OnDemand]" lines.
// Answers nothing, or the message that ended it (the open failure included); prints nothing of
// its own.
std::expected<void, std::string> decode_download(std::shared_ptr<const DownloadBytes> bytes,
                                                 playback::PipelineRun run);

// The start of one track at `target_hz` (already checked), in the place of `ticket`. Answers the
// running session.
runtime::Task<std::expected<OnDemandSession, std::string>> play_ondemand(std::string url,
                                                                         double target_hz,
                                                                         StartTicket ticket,
                                                                         PlayOptions options = {});

// Why `target_hz` cannot be played, or nothing when it can.
std::optional<std::string> refuse_target(std::optional<double> target_hz);

runtime::Task<CommandResult> play_ondemand_track(CommandContext& ctx, std::string url,
                                                 std::optional<double> target_hz,
                                                 PlayOptions options = {});

}  // namespace velutone::ondemand
