// How the on-demand and local sessions let go of their threads, and how a decode thread ends: a
// stop pauses 100 ms and joins, dropping a session detaches; a decode thread, however it ends,
// leaves its session stopped. A decode thread whose body throws ends as after a packet that
// cannot be read.
//
// Threads: the owner of the session (a runtime worker); `join_after_pause` blocks it.
// `run_decode_thread` runs on the decode thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "log.hpp"
#include "playback_shared.hpp"
#include "runtime/guard.hpp"

namespace velutone::playback {

inline constexpr std::chrono::milliseconds kPauseBeforeJoin{100};

// Pauses 100 ms and joins `thread`, when there is one; the slot is empty afterwards.
inline void join_after_pause(std::optional<std::thread>& thread) {
    if (!thread)
        return;
    std::this_thread::sleep_for(kPauseBeforeJoin);
    if (thread->joinable())
        thread->join();
    thread.reset();
}

// Lets `thread` run on by itself; the slot is empty afterwards.
inline void let_go(std::optional<std::thread>& thread) {
    if (thread && thread->joinable())
        thread->detach();
    thread.reset();
}

// The top of a decode thread: runs `body` (answering nothing or its message) under
// `runtime::guarded`, where a fault prints "{prefix} Packet: {}" on standard error and becomes the
// result; then sets `stopped`, however the body ended. A completed track has set it already; a
// decode that ended early (the source could not be opened, a packet or decode error, a failed
// send, a fault) ends its session the same way, so the position commands answer `playing` false
// and the page goes on to the next track. Answers the body's result.
template <typename Body>
std::expected<void, std::string> run_decode_thread(PlaybackShared& shared, std::string_view prefix,
                                                   Body&& body) {
    auto result =
        runtime::guarded(std::forward<Body>(body),
                         [prefix](std::string_view what) -> std::expected<void, std::string> {
                             log::err("{} Packet: {}", prefix, what);
                             return std::unexpected(std::string(what));
                         });
    shared.stopped.store(true);
    return result;
}

}  // namespace velutone::playback
