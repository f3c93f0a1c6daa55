#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace velutone::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, RunsOnTheBlockingPoolAndResumesTheTaskWithTheResult) {
    Runtime rt(2, 1);
    std::thread::id blocking_thread, resumed_thread;
    auto owned = std::make_unique<std::string>("kept");  // a callable that owns what it frees
    auto work = [text = std::move(owned), &blocking_thread] {
        blocking_thread = std::this_thread::get_id();
        return *text + " once";
    };
    const std::string result = rt.block_on([&]() -> Task<std::string> {
        const auto worker = std::this_thread::get_id();
        std::string r = co_await run_blocking(rt.blocking_executor(), std::move(work));
        resumed_thread = std::this_thread::get_id();
        EXPECT_NE(blocking_thread, worker);
        co_return r;
    }());
    EXPECT_EQ(result, "kept once");
    EXPECT_NE(resumed_thread, blocking_thread);
}

TEST(RunBlocking, AJobThatThrowsAnswersItsTaskError) {
    Runtime rt(2, 1);
    auto work = []() -> std::expected<int, std::string> { throw std::runtime_error("boom"); };
    const auto result = rt.block_on([&]() -> Task<std::expected<int, std::string>> {
        co_return co_await run_blocking(rt.blocking_executor(), std::move(work));
    }());
    EXPECT_EQ(result, std::unexpected(std::string("Task: boom")));
}

TEST(OneShot, HandsTheValueOverWhetherSetBeforeOrAfterTheWait) {
    Runtime rt(2, 1);
    for (const bool set_first : {true, false}) {
        OneShot<std::string> shot;
        std::thread setter;
        if (set_first) {
            shot.set("early");
        } else {
            setter = std::thread([shot] {
                std::this_thread::sleep_for(50ms);
                shot.set("late");
                shot.set("ignored");
            });
        }
        const std::string got = rt.block_on(shot.wait());
        EXPECT_EQ(got, set_first ? "early" : "late");
        if (setter.joinable())
            setter.join();
    }
}

}  // namespace
}  // namespace velutone::runtime
