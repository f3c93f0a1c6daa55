// A value handed once from any thread to one waiting coroutine task.
//
// `set` may come before or after `wait` starts; the waiter resumes on its own executor. A second
// `set` is ignored. Copies share one state, so the setter and the waiter each hold one.
//
// Threads: `set` from any thread; `wait` from one task.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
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

    // Not a coroutine itself: the initiation below must not be a temporary of a co_await
    // expression (g++ 12 may destroy such temporaries twice).
    Task<T> wait() const {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(Initiation{state_},
                                                                            asio::use_awaitable);
    }

  private:
    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<T> value;
        std::function<void(T)> resume;
    };

    struct Initiation {
        std::shared_ptr<State> state;

        template <typename Handler>
        void operator()(Handler handler) const {
            auto executor = asio::get_associated_executor(handler);
            // std::function needs a copyable callable; the handler is move-only.
            auto shared = std::make_shared<Handler>(std::move(handler));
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
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace velutone::runtime
