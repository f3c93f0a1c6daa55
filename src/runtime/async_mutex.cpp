#include "runtime/async_mutex.hpp"

#include <memory>

namespace velutone::runtime {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto executor = co_await asio::this_coro::executor;
    // The initiation is a named local: g++ 12 destroys a capturing lambda temporary that stands
    // inside a co_await expression twice.
    auto initiation = [this, executor](auto handler) {
        std::unique_lock lk(state_);
        if (!locked_) {
            locked_ = true;
            lk.unlock();
            asio::post(executor, std::move(handler));
            return;
        }
        // std::function needs a copyable callable; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.emplace_back([executor, shared] { asio::post(executor, std::move(*shared)); });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                         asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::function<void()> next;
    {
        std::lock_guard lk(state_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();  // ownership passes straight to the next waiter
}

}  // namespace velutone::runtime
