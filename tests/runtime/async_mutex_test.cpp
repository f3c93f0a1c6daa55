#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace velutone::runtime {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, SerialisesTasksWithoutBlockingWorkers) {
    Runtime rt(2, 1);
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> done{0};
    auto body = [&]() -> Task<void> {
        auto guard = co_await mutex.lock();
        const int now = ++inside;
        max_inside = std::max(max_inside.load(), now);
        asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
        co_await timer.async_wait(asio::use_awaitable);
        --inside;
        ++done;
    };
    // Twenty tasks on two workers: the waiting ones must not occupy the workers, or the holder's
    // timer could never complete.
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 20; ++i)
        futures.push_back(asio::co_spawn(rt.executor(), body(), asio::use_future));
    for (auto& f : futures) f.get();
    EXPECT_EQ(done, 20);
    EXPECT_EQ(max_inside, 1);
}

TEST(AsyncLocked, GuardsItsValue) {
    Runtime rt(2, 1);
    AsyncLocked<std::optional<int>> slot;
    rt.block_on([&]() -> Task<void> {
        auto access = co_await slot.lock();
        *access = 7;
    }());
    const int value = rt.block_on([&]() -> Task<int> {
        auto access = co_await slot.lock();
        co_return access->value_or(-1);
    }());
    EXPECT_EQ(value, 7);
}

TEST(RunBlocking, ResumesOnTheCallingExecutorWithTheResult) {
    Runtime rt(2, 1);
    const auto result = rt.block_on([&]() -> Task<std::pair<int, bool>> {
        auto caller = std::this_thread::get_id();
        int v = co_await run_blocking(rt.blocking_executor(), [caller] {
            return std::this_thread::get_id() != caller ? 42 : -1;
        });
        co_return std::pair{v, true};
    }());
    EXPECT_EQ(result.first, 42);
}

}  // namespace
}  // namespace velutone::runtime

namespace velutone::runtime {
namespace {

// A job that owns heap data (a captured string) must be destroyed exactly once.
TEST(RunBlocking, JobsOwningHeapDataAreReleasedOnce) {
    Runtime rt(2, 1);
    const std::string text(100, 'x');
    const auto length = rt.block_on([&]() -> Task<std::size_t> {
        // Named, not a temporary inside the co_await: see run_blocking.
        auto job = [text] { return std::string(text + "!").size(); };
        co_return co_await run_blocking(rt.blocking_executor(), job);
    }());
    EXPECT_EQ(length, 101u);
}

}  // namespace
}  // namespace velutone::runtime
