#include "stream/stop_token.hpp"

#include <mutex>
#include <optional>

namespace velutone::stream {

namespace {

std::mutex current_mutex;
std::optional<StopToken> current;

}  // namespace

StopToken begin_stream(std::shared_ptr<std::atomic<bool>> shared) {
    StopToken next(std::move(shared));
    std::lock_guard lock(current_mutex);
    if (current)
        current->stop();
    current = next;
    return next;
}

void end_current_stream() {
    std::lock_guard lock(current_mutex);
    if (current)
        current->stop();
}

}  // namespace velutone::stream
