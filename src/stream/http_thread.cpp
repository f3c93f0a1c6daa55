/*
 * Runs the stream's GET on a detached thread, copying each body chunk into the ring, and hands the
 * first verdict back through a one-shot that the starting task awaits. The response callback
 * answers as soon as a status is known; if no response ever arrives, the request's outcome decides
 * the answer. Once playing, the way the body ended becomes the ring's end reason, which the decode
 * side reports as its own. A thrown exception is caught by the guard, which answers, marks the
 * ring ended and logs, as the normal path does.
 */
#include "stream/http_thread.hpp"

#include <system_error>
#include <thread>

#include "build_settings.hpp"
#include "log.hpp"
#include "net/http_get.hpp"
#include "net/http_status.hpp"
#include "runtime/guard.hpp"
#include "runtime/oneshot.hpp"

namespace velutone::stream {

namespace {

using Answer = std::expected<void, std::string>;

void run_http_thread(const StreamRequest& request, StreamReader ring, StopToken stop,
                     runtime::OneShot<Answer> answer) {
    // `answered` records whether the response callback ran, so the code after the request knows
    // whether the waiting task still needs an answer; `playing` is that callback's verdict.
    bool answered = false;
    bool playing = false;
    net::GetRequest get{
        .url = request.url,
        .headers = {"x-orv-app: orvenna-player"},
        .connect_timeout = request.connect_timeout,
        .chunk_timeout = request.chunk_timeout,
        .ca_bundle = request.ca_bundle,
        .cancelled = [&stop] { return stop.stop_requested(); },
        .user = request.user,
        .password = request.password,
        .keepalive = request.keepalive,
        .on_response =
            [&](const net::ResponseHead& head) {
                answered = true;
                playing = head.status >= 200 && head.status <= 299;
                // The task gets its answer here, before any body chunk arrives, so the start can
                // go on to the buffering wait while this thread keeps pumping.
                answer.set(
                    playing ? Answer()
                            : std::unexpected("Stream returned " + net::status_text(head.status)));
                return playing;
            },
    };
    // The callback always returns true, so stopping relies on the `cancelled` check; a full ring
    // drops its oldest bytes rather than refusing a chunk.
    const net::GetOutcome outcome = net::http_get(get, [&ring](std::span<const char> chunk) {
        ring.push_data(std::as_bytes(chunk));
        return true;
    });
    // With no response, only a cancelled request counts as success; any other end hands the
    // client's error to the task and leaves the ring unmarked.
    if (!answered) {
        if (outcome.end != net::GetEnd::cancelled) {
            answer.set(std::unexpected(outcome.error));
            return;
        }
        answer.set(Answer());  // stopped on the way: the buffering wait says so
    } else if (!playing) {
        // A non-2xx status has already been answered; the ring is never marked ended in this case.
        return;
    }
    // Any other end, including a cancel after playing began, is reported as the ordinary end of
    // the stream.
    std::string why = kStreamEnded;
    if (outcome.end == net::GetEnd::stalled) {
        log::err("[Stream] Timeout");
        why = "Timeout";
    } else if (outcome.end == net::GetEnd::body_failed) {
        log::err("[Stream] Error: {:?}", outcome.error);
        why = outcome.error;
    }
    ring.mark_ended(std::move(why));
    log::out("[Stream] HTTP thread stopped");
}

}  // namespace

// The URL, credentials and CA bundle come from the build settings; the timeouts and keepalive keep
// the struct's defaults.
StreamRequest default_stream_request() {
    return StreamRequest{
        .url = std::string("https://") + build::kStationHost + kStreamPath,
        .user = build::kStreamUser,
        .password = build::kStreamPassword,
        .ca_bundle = build::kStationCaBundle,
    };
}

runtime::Task<std::expected<void, std::string>> start_http_thread(StreamRequest request,
                                                                  StreamReader ring,
                                                                  StopToken stop) {
    runtime::OneShot<Answer> answer;
    try {
        std::thread([request = std::move(request), ring = std::move(ring), stop = std::move(stop),
                     answer, running = RunningThread()]() mutable {
            runtime::guarded([&] { run_http_thread(request, ring, std::move(stop), answer); },
                             [&](std::string_view what) {
                                 // The waiting start learns of it (a second answer is ignored), and
                                 // the decode side of the end of the data.
                                 answer.set(std::unexpected(std::string(what)));
                                 log::err("[Stream] Error: {:?}", what);
                                 ring.mark_ended(std::string(what));
                                 log::out("[Stream] HTTP thread stopped");
                             });
        }).detach();
    } catch (const std::system_error& e) {
        // If the thread cannot be created, the task returns here without waiting, because nothing
        // would ever set the one-shot.
        co_return std::unexpected(std::string("Failed to spawn HTTP thread: ") + e.what());
    }
    co_return co_await answer.wait();
}

}  // namespace velutone::stream
