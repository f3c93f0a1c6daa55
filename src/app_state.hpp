// The one registry of what is playing: the live stream's stop flag, the now-playing task and one
// slot per kind of session. Created once at start-up (stop flag set, slots empty) and kept for
// the whole run; nothing of it runs at exit.
//
// Threads: every operation is a task on the runtime. Each slot's async lock serialises the
// operations on that slot; no operation holds two locks at once. The stops block their worker
// while a session's own stop runs (it sleeps and joins threads), and `stop_all_audio` sleeps
// 300 ms on the worker, not on a timer.
#pragma once

#include "local/session.hpp"
#include "metadata_task.hpp"
#include "ondemand/session.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "stimmton.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace velutone {

template <typename T>
using Slot = std::shared_ptr<runtime::AsyncLocked<std::optional<T>>>;

class AppState {
  public:
    AppState();

    // Watched by the live stream's threads; set by `stop_all_audio` and the stream's stop,
    // cleared by the stream's start.
    std::shared_ptr<std::atomic<bool>> stream_stop_flag;
    Slot<metadata::TaskHandle> metadata_task;
    Slot<ondemand::OnDemandSession> ondemand_session;
    Slot<local::LocalSession> local_session;
    Slot<stimmton::StimmtonSession> stimmton_session;

    // Takes the handle out; when there was one, requests the task's cancellation (not awaited)
    // and prints "[Metadata] Stopped".
    runtime::Task<void> stop_metadata();
    // Each takes its session out and runs the session's stop while holding the slot's lock.
    runtime::Task<void> stop_ondemand();
    runtime::Task<void> stop_local();
    runtime::Task<void> stop_stimmton();
    // Sets `stream_stop_flag`, sleeps 300 ms (blocking), then the four stops above in order.
    runtime::Task<void> stop_all_audio();
};

// Commands over the sessions' positions. The position commands answer
// {"position_ms":..,"duration_ms":..,"playing":..} or null without a session; the seek commands
// store `position_ms` unchanged as the pending seek (0 is never performed) and answer null.
runtime::Task<CommandResult> get_ondemand_position(CommandContext& context);
runtime::Task<CommandResult> get_local_position(CommandContext& context);
runtime::Task<CommandResult> seek_ondemand(CommandContext& context, std::uint64_t position_ms);
runtime::Task<CommandResult> seek_local(CommandContext& context, std::uint64_t position_ms);
// The bodies of the stop commands of the on-demand and local playback: answer null.
runtime::Task<CommandResult> stop_ondemand(CommandContext& context);
runtime::Task<CommandResult> stop_local(CommandContext& context);

}  // namespace velutone
