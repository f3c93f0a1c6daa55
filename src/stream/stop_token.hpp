// How the live stream's threads learn that they should end.
//
// Every stream watches the shared `stream_stop_flag` of `AppState` and a flag of its own. The
// shared flag is cleared again by the next `play_stream` 300 ms after it was set, so a thread of
// the old stream that was waiting at that moment (for the network, for ring data, in a blocked
// send) could miss it; its own flag stays set. `begin_stream` sets the own flag of the previous
// stream of the process and registers a new one; `end_current_stream` sets the current one's.
// A start calls `begin_stream` only once it has checked, under the `metadata_task` lock, that no
// later start or stop has overtaken it: of two starts, the earlier never replaces the later.
//
// Threads: any.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace velutone::stream {

class StopToken {
  public:
    explicit StopToken(std::shared_ptr<std::atomic<bool>> shared)
        : shared_(std::move(shared)), own_(std::make_shared<std::atomic<bool>>(false)) {}

    bool stop_requested() const { return shared_->load() || own_->load(); }
    // Ends this stream only.
    void stop() const { own_->store(true); }

  private:
    std::shared_ptr<std::atomic<bool>> shared_;
    std::shared_ptr<std::atomic<bool>> own_;
};

// Stops the previous stream of the process (if any) and answers the token of a new one.
StopToken begin_stream(std::shared_ptr<std::atomic<bool>> shared);
// Stops the current stream of the process (if any).
void end_current_stream();
// For a stream that ended by itself: runs `tell` when no stop has reached `token` (neither a
// stop nor a later start). Runs under the lock that `begin_stream` takes, so whatever `tell`
// sends is sent before the next stream begins. `tell` must not block or call back into this
// module. It changes nothing of the token: the stream's HTTP thread reads on until a stop.
void tell_end_by_itself(const StopToken& token, const std::function<void()>& tell);

// The HTTP and decode threads of live streams that are running now (for tests). A thread is
// counted from its start (the spawner makes a `RunningThread` and moves it into the thread) to
// its end (the thread drops it).
std::size_t running_stream_threads();
class RunningThread {
  public:
    RunningThread();
    RunningThread(RunningThread&& other) noexcept
        : counted_(std::exchange(other.counted_, false)) {}
    RunningThread& operator=(RunningThread&&) = delete;
    ~RunningThread();

  private:
    bool counted_ = true;
};

}  // namespace velutone::stream
