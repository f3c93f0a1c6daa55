/*
 * Holds one process-wide current token under a mutex: begin_stream stops the recorded token and
 * records the new one, end_current_stream stops it, and tell_end_by_itself tests a token under
 * that same mutex. A separate atomic counts live stream threads through RunningThread.
 */
#include "stream/stop_token.hpp"

#include <mutex>
#include <optional>

namespace velutone::stream {

namespace {

std::mutex current_mutex;
std::optional<StopToken> current;
std::atomic<std::size_t> running{0};

}  // namespace

StopToken begin_stream(std::shared_ptr<std::atomic<bool>> shared) {
    StopToken next(std::move(shared));
    std::lock_guard lock(current_mutex);
    if (current)
        current->stop();
    // Copies share both flags, so a later stop of the stored copy reaches the token handed back.
    current = next;
    return next;
}

void end_current_stream() {
    std::lock_guard lock(current_mutex);
    if (current)
        current->stop();
}

void tell_end_by_itself(const StopToken& token, const std::function<void()>& tell) {
    std::lock_guard lock(current_mutex);
    if (!token.stop_requested())
        tell();
}

std::size_t running_stream_threads() {
    return running.load();
}
RunningThread::RunningThread() {
    running.fetch_add(1);
}
RunningThread::~RunningThread() {
    if (counted_)
        running.fetch_sub(1);
}

}  // namespace velutone::stream
