// The host's asynchronous runtime: a pool of worker threads running coroutine tasks
// (boost::asio::awaitable), and a second pool for blocking work.
//
// Threads: `executor()` tasks run on the "rt-worker" threads; `blocking_executor()` work on the
// "rt-blocking" threads. Both pools start in the constructor and are joined by `shutdown()` or the
// destructor. Everything here is thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/guard.hpp"

namespace velutone::runtime {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

class Runtime {
  public:
    // `workers` task threads (at least 2) and `blocking` threads for blocking work.
    explicit Runtime(std::size_t workers = 4, std::size_t blocking = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return workers_.get_executor(); }
    asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

    // Runs the registered interrupts (`on_shutdown`), then stops both pools after their queued
    // work and joins their threads. Idempotent.
    void shutdown();

    // A wait that lasts for as long as a peer keeps its connection open (a network transfer on
    // the workers) registers how to end it, so that `shutdown()` need not wait for the peer: it
    // runs every registered `interrupt` first. An interrupt runs on the thread that shuts down,
    // under the registry's lock, and may only post work. One registered once the shutdown has
    // begun runs at once. Dropping the answered handle ends the registration (any thread).
    [[nodiscard]] std::shared_ptr<void> on_shutdown(std::function<void()> interrupt);

    // Runs `task` on the workers and blocks the calling thread until it finishes. For tests and
    // start-up code only; never call it from a worker thread. Exceptions thrown by the task are
    // rethrown here.
    template <typename T>
    T block_on(Task<T> task) {
        return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
    }

  private:
    struct Interrupts;

    std::shared_ptr<Interrupts> interrupts_;
    asio::thread_pool workers_;
    asio::thread_pool blocking_;
};

// `fn()`, with a job that throws turned into its "Task: {}" error where the result can say so.
template <typename Fn>
auto run_job(Fn& fn) -> decltype(fn()) {
    using Result = decltype(fn());
    if constexpr (std::is_constructible_v<Result, std::unexpected<std::string>>) {
        return guarded(fn, fault_as_error<Result>("Task: "));
    } else {
        return fn();
    }
}

// Runs `fn()` on the blocking pool and resumes the awaiting task with its result. `fn` returns
// its errors as values. When the result is a std::expected with a message string, a
// std::exception that escapes `fn` (the job failed) answers "Task: {}" with its what(); any other
// `fn` must not throw.
//
// Not a coroutine itself: g++ 12 may destroy a lambda with captures twice when it is written in
// the same expression as a co_await, so the initiation (which holds `fn`) is made out here. For
// the same reason callers should pass a named callable, or one without captures, rather than a
// capturing lambda written inside their own co_await expression.
template <typename Fn>
auto run_blocking(asio::any_io_executor blocking, Fn fn) -> Task<decltype(fn())> {
    using Result = decltype(fn());
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
        [blocking, fn = std::move(fn)](auto handler) mutable {
            auto resume = asio::get_associated_executor(handler);
            asio::post(blocking,
                       [resume, fn = std::move(fn), handler = std::move(handler)]() mutable {
                           Result result = run_job(fn);
                           asio::post(resume, [handler = std::move(handler),
                                               result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
                       });
        },
        asio::use_awaitable);
}

}  // namespace velutone::runtime
