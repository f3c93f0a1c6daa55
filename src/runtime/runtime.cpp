/*
 * Shutdown registry: interrupts wait in a map under one mutex, shutdown runs and clears them and
 * then joins both pools, and each dropped handle erases its own entry.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

namespace velutone::runtime {

// Held through a shared_ptr so that a handle's deleter can still lock and erase its entry after
// the Runtime is gone.
struct Runtime::Interrupts {
    std::mutex mutex;
    bool shutting_down = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void()>> registered;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : interrupts_(std::make_shared<Interrupts>()),
      workers_(std::max<std::size_t>(workers, 2)),
      blocking_(std::max<std::size_t>(blocking, 1)) {}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    {
        std::lock_guard lock(interrupts_->mutex);
        interrupts_->shutting_down = true;
        for (auto& [id, interrupt] : interrupts_->registered)
            interrupt();
        interrupts_->registered.clear();
    }
    workers_.join();
    blocking_.join();
}

std::shared_ptr<void> Runtime::on_shutdown(std::function<void()> interrupt) {
    std::lock_guard lock(interrupts_->mutex);
    if (interrupts_->shutting_down) {
        interrupt();
        return nullptr;
    }
    const std::uint64_t id = interrupts_->next++;
    interrupts_->registered.emplace(id, std::move(interrupt));
    // An empty pointer that owns only the deleter; once shutdown has cleared the map, its erase
    // finds nothing.
    return std::shared_ptr<void>(nullptr, [interrupts = interrupts_, id](void*) {
        std::lock_guard lock(interrupts->mutex);
        interrupts->registered.erase(id);
    });
}

}  // namespace velutone::runtime
