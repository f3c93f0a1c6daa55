// Aborting a coroutine task at its waiting points.
//
// A task that can be aborted runs on a strand. Before each wait it installs an interrupt (close
// a socket, cancel a timer) with `on_request`; `request()` from any thread marks the task aborted
// and runs the installed interrupt on the strand, so the pending operation ends at once with an
// error. The task checks `requested()` after every wait and then ends. A request that comes
// between two waits is seen at the next check.
//
// Threads: `request()` and `strand()` from any thread; everything else on the strand only.
//
// Ownership: the Abort is shared by the task and by handles on other threads, and whichever drops
// it last destroys it, on any thread. So it keeps the strand as the concrete strand, whose state
// is counted by a std::shared_ptr. The task's I/O objects and its coroutine hold the strand as an
// any_io_executor, which boxes so large an executor in a count of its own that Asio drops with a
// release decrement and a standalone acquire fence: such a box is made when the task is spawned
// and from then on copied and dropped on the strand only. (ThreadSanitizer does not model
// standalone fences: a box dropped on another thread, before the task's last drop of it on the
// strand, shows as a data race between the two.)
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace velutone::runtime {

class Abort : public std::enable_shared_from_this<Abort> {
  public:
    // Removes its interrupt when it goes out of scope.
    class Scope {
      public:
        explicit Scope(Abort* owner) : owner_(owner) {}
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { owner_->interrupt_ = nullptr; }

      private:
        Abort* owner_;
    };

    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    explicit Abort(Strand strand) : strand_(std::move(strand)) {}

    // The task's strand. Made into an any_io_executor (for a socket, a timer) on the strand only.
    const Strand& strand() const { return strand_; }

    // Any thread. Idempotent.
    void request() {
        boost::asio::post(strand_, [self = shared_from_this()] {
            self->requested_ = true;
            if (self->interrupt_)
                self->interrupt_();
        });
    }

    // Strand only.
    bool requested() const { return requested_; }

    // Strand only: `interrupt` runs on the strand if the abort is requested while the scope lives.
    [[nodiscard]] Scope on_request(std::function<void()> interrupt) {
        interrupt_ = std::move(interrupt);
        return Scope(this);
    }

  private:
    Strand strand_;
    std::atomic<bool> requested_{false};
    std::function<void()> interrupt_;
};

}  // namespace velutone::runtime
