// The handle of the running now-playing task, as the session registry keeps it: it can ask the
// task to stop and does not wait for it. The now-playing module creates it with whatever
// cancels its task (for example a function that emits an asio cancellation signal on the
// task's executor).
//
// Threads: `cancel` runs on the caller's thread (a runtime worker) and must not block.
#pragma once

#include <functional>
#include <utility>

namespace velutone::metadata {

class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

    // Requests the task's cancellation once; later calls do nothing.
    void cancel() {
        if (auto fn = std::exchange(cancel_, nullptr))
            fn();
    }

  private:
    std::function<void()> cancel_;
};

}  // namespace velutone::metadata
