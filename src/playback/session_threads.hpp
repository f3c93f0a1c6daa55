// How the on-demand and local sessions let go of their threads: a stop pauses 100 ms and joins,
// dropping a session detaches. A decode thread whose body throws ends as after a packet that
// cannot be read.
//
// Threads: the owner of the session (a runtime worker); `join_after_pause` blocks it.
// `decode_fault`'s handler runs on the decode thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log.hpp"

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

// The fault handler of a decode thread's top (runtime::guarded): prints "{prefix} Packet: {}" on
// standard error and answers the message as the thread's result. `prefix` must outlive it.
inline auto decode_fault(std::string_view prefix) {
    return [prefix](std::string_view what) -> std::expected<void, std::string> {
        log::err("{} Packet: {}", prefix, what);
        return std::unexpected(std::string(what));
    };
}

}  // namespace velutone::playback
