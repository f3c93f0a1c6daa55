/*
 * Implements AppState's stops and the position, seek and stop commands. Every helper awaits one
 * slot's lock and works on that slot's optional while holding it. The stops take the value out
 * with std::exchange, so the slot is already empty when the session's stop runs.
 */
#include "app_state.hpp"

#include "log.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace velutone {
namespace {

using namespace std::chrono_literals;

// Each call makes a new lock and optional, so every slot of AppState is separate.
template <typename T>
Slot<T> empty_slot() {
    return std::make_shared<runtime::AsyncLocked<std::optional<T>>>();
}

// Empties `slot` and runs the session's stop while the lock is held.
template <typename T>
runtime::Task<void> stop_session(const Slot<T>& slot) {
    auto access = co_await slot->lock();
    if (auto session = std::exchange(*access, std::nullopt))
        session->stop();
}

template <typename T>
runtime::Task<CommandResult> position_of(const Slot<T>& slot) {
    auto access = co_await slot->lock();
    if (!*access)
        co_return nullptr;
    // The lock stays held while position_json reads, so no stop can empty the slot mid-read.
    co_return position_json(*(*access)->shared);
}

template <typename T>
runtime::Task<CommandResult> seek(const Slot<T>& slot, std::uint64_t position_ms) {
    auto access = co_await slot->lock();
    // Without a session the target is dropped, not kept for a later start; the answer is null
    // either way.
    if (*access)
        (*access)->shared->seek_target_ms.store(position_ms);
    co_return nullptr;
}

}  // namespace

AppState::AppState()
    : stream_stop_flag(std::make_shared<std::atomic<bool>>(true)),
      metadata_task(empty_slot<metadata::TaskHandle>()),
      ondemand_session(empty_slot<ondemand::OnDemandSession>()),
      local_session(empty_slot<local::LocalSession>()),
      stimmton_session(empty_slot<stimmton::StimmtonSession>()) {}

runtime::Task<void> AppState::stop_metadata() {
    auto access = co_await metadata_task->lock();
    if (auto handle = std::exchange(*access, std::nullopt)) {
        handle->cancel();
        log::out("[Metadata] Stopped");
    }
}

runtime::Task<void> AppState::stop_ondemand() {
    co_await stop_session(ondemand_session);
}
runtime::Task<void> AppState::stop_local() {
    co_await stop_session(local_session);
}
runtime::Task<void> AppState::stop_stimmton() {
    co_await stop_session(stimmton_session);
}

runtime::Task<StartTicket> AppState::stop_all_audio(SourceKind kind) {
    // The ticket is taken before anything stops. A later start, or a stop of this kind, that
    // arrives during the pause or the stops below therefore already overtakes it.
    StartTicket ticket = start_order.take(kind);
    stream_stop_flag->store(true);
    std::this_thread::sleep_for(300ms);  // blocks the worker, as every start command expects
    co_await stop_metadata();
    co_await stop_ondemand();
    co_await stop_local();
    co_await stop_stimmton();
    co_return ticket;
}

runtime::Task<CommandResult> get_ondemand_position(CommandContext& context) {
    co_return co_await position_of(context.state.ondemand_session);
}

runtime::Task<CommandResult> get_local_position(CommandContext& context) {
    co_return co_await position_of(context.state.local_session);
}

runtime::Task<CommandResult> seek_ondemand(CommandContext& context, std::uint64_t position_ms) {
    co_return co_await seek(context.state.ondemand_session, position_ms);
}

runtime::Task<CommandResult> seek_local(CommandContext& context, std::uint64_t position_ms) {
    co_return co_await seek(context.state.local_session, position_ms);
}

runtime::Task<CommandResult> stop_ondemand(CommandContext& context) {
    // Marking comes before stopping. A start still between stop_all_audio and its store then finds
    // its ticket overtaken and drops its session instead of storing it after this stop.
    context.state.start_order.stop(SourceKind::ondemand);
    co_await context.state.stop_ondemand();
    co_return nullptr;
}

runtime::Task<CommandResult> stop_local(CommandContext& context) {
    context.state.start_order.stop(SourceKind::local);
    co_await context.state.stop_local();
    co_return nullptr;
}

}  // namespace velutone
