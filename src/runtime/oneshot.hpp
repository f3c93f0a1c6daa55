// A value handed once from any thread to one waiting coroutine task.
//
// `set` may come before or after `wait` starts; the waiter resumes on its own executor. A second
// `set` is ignored. Copies share one state, so the setter and the waiter each hold one.
//
// Threads: `set` from any thread; `wait` from one task.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace velutone::runtime {

template <typename T>
class OneShot {
  public:
    OneShot() : state_(std::make_shared<State>()) {}

    void set(T value) const {
        std::function<void(T)> resume;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done)
                return;
            state_->done = true;
            if (!state_->resume) {
                state_->value = std::move(value);
                return;
            }
            resume = std::move(state_->resume);
        }
        resume(std::move(value));
    }

    Task<T> wait() const {
        auto executor = co_await asio::this_coro::executor;
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
            [state = state_, executor](auto handler) {
                // std::function needs a copyable callable; the handler is move-only.
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto resume = [executor, shared](T v) {
                    asio::post(executor, [shared, v = std::move(v)]() mutable {
                        std::move (*shared)(std::move(v));
                    });
                };
                std::unique_lock lock(state->mutex);
                if (state->value) {
                    T v = std::move(*state->value);
                    state->value.reset();
                    lock.unlock();
                    resume(std::move(v));
                    return;
                }
                state->resume = std::move(resume);
            },
            asio::use_awaitable);
    }

  private:
    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<T> value;
        std::function<void(T)> resume;
    };
    std::shared_ptr<State> state_;
};

}  // namespace velutone::runtime
