/*
 * Tests run_blocking, which runs a callable on the blocking pool and resumes the awaiting
 * coroutine on its own executor with the result. Also tests OneShot, a single value handed to a
 * task that awaits it. The runtime here has one blocking thread, so the thread id reported by a
 * posted job identifies the pool. A job that throws comes back as the task's unexpected value,
 * prefixed "Task: ".
 */
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <expected>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace velutone::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, RunsOnTheBlockingPoolAndResumesOnTheCallingExecutorWithTheResult) {
    Runtime rt(2, 1);
    std::promise<std::thread::id> pool;  // the blocking pool's only thread
    // The pool has only one thread, so the thread id this posted job reports is the one any later
    // pool job must run on.
    asio::post(rt.blocking_executor(), [&pool] { pool.set_value(std::this_thread::get_id()); });
    const std::thread::id pool_thread = pool.get_future().get();
    // The task runs on a strand: resumed anywhere else, it would run beside the strand's other
    // work. Its any_io_executor stays here until the workers are joined (see runtime/abort.hpp).
    const auto strand = asio::make_strand(rt.executor());
    const asio::any_io_executor on_strand = strand;
    std::thread::id job_thread;
    bool resumed_on_strand = false;
    // The lambda below holds a unique_ptr, so it is move-only and must be moved into run_blocking.
    auto owned = std::make_unique<std::string>("kept");  // a callable that owns what it frees
    auto work = [text = std::move(owned), &job_thread] {
        job_thread = std::this_thread::get_id();
        return *text + " once";
    };
    auto task = [&]() -> Task<std::string> {
        std::string r = co_await run_blocking(rt.blocking_executor(), std::move(work));
        resumed_on_strand = strand.running_in_this_thread();
        co_return r;
    };
    const std::string result = asio::co_spawn(on_strand, task(), asio::use_future).get();
    // Shuts the runtime down while on_strand is still alive, before the checks below.
    rt.shutdown();
    EXPECT_EQ(result, "kept once");
    EXPECT_EQ(job_thread, pool_thread);
    EXPECT_TRUE(resumed_on_strand);
}

TEST(RunBlocking, AJobThatThrowsAnswersItsTaskError) {
    Runtime rt(2, 1);
    // The job returns std::expected, so its thrown runtime_error comes back as the unexpected
    // string "Task: boom" rather than propagating out of block_on.
    auto work = []() -> std::expected<int, std::string> { throw std::runtime_error("boom"); };
    const auto result = rt.block_on([&]() -> Task<std::expected<int, std::string>> {
        co_return co_await run_blocking(rt.blocking_executor(), std::move(work));
    }());
    EXPECT_EQ(result, std::unexpected(std::string("Task: boom")));
}

TEST(OneShot, HandsTheValueOverWhetherSetBeforeOrAfterTheWait) {
    Runtime rt(2, 1);
    // Both orders: set before the wait starts, or from another thread 50 ms after.
    for (const bool set_first : {true, false}) {
        OneShot<std::string> shot;
        std::thread setter;
        if (set_first) {
            shot.set("early");
        } else {
            // The thread holds a copy of `shot`, and the wait on the original still receives
            // "late", so copies share one slot.
            setter = std::thread([shot] {
                std::this_thread::sleep_for(50ms);
                shot.set("late");
                // A second set does not replace the first: the waiter gets "late".
                shot.set("ignored");
            });
        }
        const std::string got = rt.block_on(shot.wait());
        EXPECT_EQ(got, set_first ? "early" : "late");
        // Only the late case started a thread to join.
        if (setter.joinable())
            setter.join();
    }
}

}  // namespace
}  // namespace velutone::runtime
