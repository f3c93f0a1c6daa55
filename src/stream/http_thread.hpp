// The live stream's HTTP thread: one long GET whose body is pumped into the byte ring.
//
// `start_http_thread` starts a detached thread that sends the request and completes the awaiting
// task as soon as the response's status is known:
//   - 2xx: success; the thread goes on pumping body chunks into the ring, checking the stop
//     token before each one, until the body ends, the stop, no chunk for `chunk_timeout`
//     ("[Stream] Timeout" on standard error) or a body error ("[Stream] Error: {:?}" on standard
//     error); then it marks the ring ended, with the reason "Stream ended", "Timeout" or the
//     body error's text, and prints "[Stream] HTTP thread stopped";
//   - any other status: "Stream returned {code} {reason}"; the thread ends without a line;
//   - no response (refused, TLS, connect timeout, a URL or redirect that is not https): the
//     client's message; likewise.
// A stop while the request is still on its way ends the thread and completes the task with
// success, so that the buffering wait reports the stop. There is no retry.
//
// Threads: the task runs on a runtime worker; the thread is unnamed, detached and never joined.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "runtime/runtime.hpp"
#include "stream/reader.hpp"
#include "stream/stop_token.hpp"

namespace velutone::stream {

inline constexpr char kStreamPath[] = "/listen/orvenna_velutone/orvennavelutone";

struct StreamRequest {
    std::string url;
    std::string user;
    std::string password;
    std::string ca_bundle;  // empty: the system store
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds keepalive{10};
    std::chrono::milliseconds chunk_timeout{30'000};
};

// The station's stream request from the build settings.
StreamRequest default_stream_request();

runtime::Task<std::expected<void, std::string>> start_http_thread(StreamRequest request,
                                                                  StreamReader ring,
                                                                  StopToken stop);

}  // namespace velutone::stream
