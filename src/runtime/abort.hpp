// Aborting a coroutine task at its waiting points.
//
// A task that can be aborted runs on a strand. Before each wait it installs an interrupt (close
// a socket, cancel a timer) with `on_request`; `request()` from any thread marks the task aborted
// and runs the installed interrupt on the strand, so the pending operation ends at once with an
// error. The task checks `requested()` after every wait and then ends. A request that comes
// between two waits is seen at the next check.
//
// Threads: `request()` and `strand()` from any thread; everything else on the strand only.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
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

    explicit Abort(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

    const boost::asio::any_io_executor& strand() const { return strand_; }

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
    boost::asio::any_io_executor strand_;
    std::atomic<bool> requested_{false};
    std::function<void()> interrupt_;
};

}  // namespace velutone::runtime
