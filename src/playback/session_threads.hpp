// How the on-demand and local sessions let go of their threads: a stop pauses 100 ms and joins,
// dropping a session detaches.
//
// Threads: the owner of the session (a runtime worker); `join_after_pause` blocks it.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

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

}  // namespace velutone::playback
