// The one registry of what is playing: the live stream's stop flag, the now-playing task and one
// slot per kind of session. Created once at start-up (stop flag set, slots empty) and kept for
// the whole run; nothing of it runs at exit.
//
// Threads: every operation is a task on the runtime. Each slot's async lock serialises the
// operations on that slot; no operation holds two locks at once. The stops block their worker
// while a session's own stop runs (it sleeps and joins threads), and `stop_all_audio` sleeps
// 300 ms on the worker, not on a timer.
//
// Starts and stops are ordered (start_order.hpp): a start takes its ticket from `stop_all_audio`,
// the stop commands mark their kind, and a start stores its session only through
// `store_unless_overtaken`, so the start or stop called last wins.
#pragma once

#include "local/session.hpp"
#include "metadata_task.hpp"
#include "ondemand/session.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "start_order.hpp"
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
    // Which start came last, and which stop came after which start.
    StartOrder start_order;

    // Takes the handle out; when there was one, requests the task's cancellation (not awaited)
    // and prints "[Metadata] Stopped".
    runtime::Task<void> stop_metadata();
    // Each takes its session out and runs the session's stop while holding the slot's lock.
    runtime::Task<void> stop_ondemand();
    runtime::Task<void> stop_local();
    runtime::Task<void> stop_stimmton();
    // The first step of a start of `kind`: takes the start's ticket, which overtakes every
    // earlier start; then sets `stream_stop_flag`, sleeps 300 ms (blocking) and runs the four
    // stops above in order. Answers the ticket.
    runtime::Task<StartTicket> stop_all_audio(SourceKind kind);
};

// The last step of a start: under the slot's lock, stores `session` unless `ticket` has been
// overtaken, and answers whether it did. An overtaken session is dropped, not stored: its threads
// end by themselves as a dropped session's do, and the slot keeps what it holds.
template <typename T>
runtime::Task<bool> store_unless_overtaken(const Slot<T>& slot, T session, StartTicket ticket) {
    auto access = co_await slot->lock();
    if (ticket.overtaken())
        co_return false;
    *access = std::move(session);
    co_return true;
}

// Commands over the sessions' positions. The position commands answer
// {"position_ms":..,"duration_ms":..,"playing":..} or null without a session; the seek commands
// store `position_ms` unchanged as the pending seek (0 is never performed) and answer null.
runtime::Task<CommandResult> get_ondemand_position(CommandContext& context);
runtime::Task<CommandResult> get_local_position(CommandContext& context);
runtime::Task<CommandResult> seek_ondemand(CommandContext& context, std::uint64_t position_ms);
runtime::Task<CommandResult> seek_local(CommandContext& context, std::uint64_t position_ms);
// The bodies of the stop commands of the on-demand and local playback: mark their kind's pending
// start as overtaken, stop the stored session and answer null.
runtime::Task<CommandResult> stop_ondemand(CommandContext& context);
runtime::Task<CommandResult> stop_local(CommandContext& context);

}  // namespace velutone
