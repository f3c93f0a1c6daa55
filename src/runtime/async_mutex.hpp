// An asynchronous mutex for coroutine tasks: waiting for it suspends the task instead of blocking
// its thread. Waiters are served first come, first served. The guard unlocks on destruction.
//
// Threads: any. `lock()` may be awaited from any executor; the waiter resumes on its own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace velutone::runtime {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
        }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Suspends until the mutex is held by the caller.
    boost::asio::awaitable<Guard> lock();

private:
    void unlock();

    std::mutex state_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;  // each resumes one waiting task, already owning
};

// A value guarded by an AsyncMutex, as the session slots are.
template <typename T>
class AsyncLocked {
public:
    class Access {
    public:
        Access(AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    boost::asio::awaitable<Access> lock() { co_return Access(co_await mutex_.lock(), value_); }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace velutone::runtime
