#include "commands.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velutone {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string show(std::optional<double> hz) {
    return hz ? fmt::format("{}", *hz) : "none";
}

// Bodies that record how they were called and answer that record as a JSON string.
struct FakeBodies {
    std::mutex mutex;
    std::vector<std::string> calls;

    CommandResult record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        return json(std::move(call));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }

    CommandBodies bodies() {
        auto at_once = [this](std::string name) { return [this, name] { return record(name); }; };
        auto no_args = [this](std::string name) {
            return [this, name](CommandContext&) -> CommandBodies::Task { co_return record(name); };
        };
        auto path = [this](std::string name) {
            return [this, name](CommandContext&, std::string p) -> CommandBodies::Task {
                co_return record(fmt::format("{}({})", name, p));
            };
        };
        auto position = [this](std::string name) {
            return [this, name](CommandContext&, std::uint64_t ms) -> CommandBodies::Task {
                co_return record(fmt::format("{}({})", name, ms));
            };
        };
        return CommandBodies{
            .get_now_playing = at_once("get_now_playing"),
            .get_tageston = at_once("get_tageston"),
            .toggle_schumann = at_once("toggle_schumann"),
            .get_schumann_hz = at_once("get_schumann_hz"),
            .play_stream = no_args("play_stream"),
            .stop_stream = no_args("stop_stream"),
            .fetch_ondemand_library = no_args("fetch_ondemand_library"),
            .play_ondemand_track = [this](CommandContext&, std::string url,
                                          std::optional<double> target) -> CommandBodies::Task {
                co_return record(fmt::format("play_ondemand_track({}, {})", url, show(target)));
            },
            .stop_ondemand = no_args("stop_ondemand"),
            .get_ondemand_position = no_args("get_ondemand_position"),
            .seek_ondemand = position("seek_ondemand"),
            .scan_local_directory = path("scan_local_directory"),
            .analyze_local_track = path("analyze_local_track"),
            .play_local_track = [this](CommandContext&, std::string p, std::optional<double> source,
                                       std::optional<double> target) -> CommandBodies::Task {
                co_return record(
                    fmt::format("play_local_track({}, {}, {})", p, show(source), show(target)));
            },
            .stop_local = no_args("stop_local"),
            .get_local_position = no_args("get_local_position"),
            .seek_local = position("seek_local"),
            .start_stimmton = [this](CommandContext&, double hz) -> CommandBodies::Task {
                co_return record(fmt::format("start_stimmton({})", hz));
            },
            .stop_stimmton = no_args("stop_stimmton"),
        };
    }
};

class RouterTest : public ::testing::Test {
  protected:
    // Every task ends before the router and the fakes it borrows go.
    void TearDown() override { runtime_.shutdown(); }

    // The router only hands the state on; the fake bodies never touch it.
    AppState& no_state() { return *reinterpret_cast<AppState*>(&state_storage_); }

    // Routes one call as the page sends it (arguments as JSON text) and waits for the answer.
    std::optional<CommandResult> call(std::string_view name, std::string_view args_text) {
        auto answer = std::make_shared<std::promise<CommandResult>>();
        auto future = answer->get_future();
        const bool taken = router_.route(name, json::parse(args_text),
                                         [answer](CommandResult r) { answer->set_value(r); });
        if (!taken)
            return std::nullopt;
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << name;
        return future.get();
    }

    alignas(std::max_align_t) unsigned char state_storage_[1]{};
    FakeBodies fakes_;
    runtime::Runtime runtime_{2, 1};
    CommandRouter router_{CommandContext{runtime_, no_state(), [](auto, auto) {}}, fakes_.bodies()};
};

// One row per case: the command, its argument object as the page sends it, and either the typed
// call that reaches the body or the key whose refusal rejects the call before the body runs.
struct ArgCase {
    std::string_view command;
    std::string_view args;
    std::string_view body_call;  // empty: rejected
    std::string_view refused_key = {};
    std::string_view reason = {};
};

const ArgCase kArgCases[] = {
    // Commands without arguments ignore whatever they are given.
    {"play_stream", R"({})", "play_stream"},
    {"stop_stream", R"({"x":1})", "stop_stream"},
    {"fetch_ondemand_library", R"({})", "fetch_ondemand_library"},
    {"stop_ondemand", R"({})", "stop_ondemand"},
    {"get_ondemand_position", R"({"positionMs":"x"})", "get_ondemand_position"},
    {"stop_local", R"({})", "stop_local"},
    {"get_local_position", R"({})", "get_local_position"},
    {"stop_stimmton", R"({"hz":null})", "stop_stimmton"},
    // url: string; targetHz: number or null, absent = null, other spellings = absent.
    {"play_ondemand_track", R"({"url":"https://s/a.mp3","targetHz":432})",
     "play_ondemand_track(https://s/a.mp3, 432)"},
    {"play_ondemand_track", R"({"url":"u","targetHz":431.5})", "play_ondemand_track(u, 431.5)"},
    {"play_ondemand_track", R"({"url":"u","targetHz":null})", "play_ondemand_track(u, none)"},
    {"play_ondemand_track", R"({"url":"u"})", "play_ondemand_track(u, none)"},
    {"play_ondemand_track", R"({"url":"u","target_hz":440})", "play_ondemand_track(u, none)"},
    {"play_ondemand_track", R"({"url":""})", "play_ondemand_track(, none)"},
    {"play_ondemand_track", R"({})", "", "url", "the key is missing"},
    {"play_ondemand_track", R"({"url":5})", "", "url", "got a number"},
    {"play_ondemand_track", R"({"url":null})", "", "url", "got null"},
    {"play_ondemand_track", R"({"URL":"u"})", "", "url", "the key is missing"},
    {"play_ondemand_track", R"({"url":["u"]})", "", "url", "got an array"},
    {"play_ondemand_track", R"({"url":"u","targetHz":"432"})", "", "targetHz", "got a string"},
    {"play_ondemand_track", R"({"url":"u","targetHz":true})", "", "targetHz", "got a boolean"},
    // The first refused argument in table order is the one named.
    {"play_ondemand_track", R"({"url":1,"targetHz":"x"})", "", "url", "got a number"},
    // positionMs: an integer from 0 to 2^64 - 1.
    {"seek_ondemand", R"({"positionMs":0})", "seek_ondemand(0)"},
    {"seek_ondemand", R"({"positionMs":18446744073709551615})",
     "seek_ondemand(18446744073709551615)"},
    {"seek_ondemand", R"({"positionMs":18446744073709551616})", "", "positionMs",
     "got a number written as a fraction"},
    {"seek_ondemand", R"({"position_ms":10})", "", "positionMs", "the key is missing"},
    {"seek_local", R"({"positionMs":1500})", "seek_local(1500)"},
    {"seek_local", R"({"positionMs":1.5})", "", "positionMs", "got a number written as a fraction"},
    {"seek_local", R"({"positionMs":1500.0})", "", "positionMs",
     "got a number written as a fraction"},
    {"seek_local", R"({"positionMs":1e3})", "", "positionMs", "got a number written as a fraction"},
    {"seek_local", R"({"positionMs":-1})", "", "positionMs", "got a negative number"},
    {"seek_local", R"({"positionMs":"1500"})", "", "positionMs", "got a string"},
    {"seek_local", R"({"positionMs":null})", "", "positionMs", "got null"},
    {"seek_local", R"({})", "", "positionMs", "the key is missing"},
    // path: string.
    {"scan_local_directory", R"({"path":"/music"})", "scan_local_directory(/music)"},
    {"scan_local_directory", R"({"path":{}})", "", "path", "got an object"},
    {"analyze_local_track", R"({"path":"/m/a.flac"})", "analyze_local_track(/m/a.flac)"},
    {"analyze_local_track", R"({"Path":"/m/a.flac"})", "", "path", "the key is missing"},
    // path: string; sourceHz, targetHz: number or null.
    {"play_local_track", R"({"path":"/m/a.wav","sourceHz":440,"targetHz":432})",
     "play_local_track(/m/a.wav, 440, 432)"},
    {"play_local_track", R"({"path":"/m/a.wav","sourceHz":null})",
     "play_local_track(/m/a.wav, none, none)"},
    {"play_local_track", R"({"path":"/m/a.wav","sourceHz":"440"})", "", "sourceHz", "got a string"},
    {"play_local_track", R"({"path":"/m/a.wav","sourceHz":440,"targetHz":[]})", "", "targetHz",
     "got an array"},
    {"play_local_track", R"({"sourceHz":440})", "", "path", "the key is missing"},
    // hz: number, null refused.
    {"start_stimmton", R"({"hz":440})", "start_stimmton(440)"},
    {"start_stimmton", R"({"hz":440.0})", "start_stimmton(440)"},
    {"start_stimmton", R"({"hz":429.3})", "start_stimmton(429.3)"},
    {"start_stimmton", R"({"hz":null})", "", "hz", "got null"},
    {"start_stimmton", R"({})", "", "hz", "the key is missing"},
    {"start_stimmton", R"({"hz":"440"})", "", "hz", "got a string"},
    {"start_stimmton", R"({"Hz":440})", "", "hz", "the key is missing"},
};

TEST_F(RouterTest, TypesEveryTaskCommandsArgumentsBeforeItsBody) {
    for (const auto& c : kArgCases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.args));
        const auto before = fakes_.taken().size();
        const auto answer = call(c.command, c.args);
        ASSERT_TRUE(answer.has_value()) << "not taken";
        if (!c.body_call.empty()) {
            ASSERT_TRUE(answer->has_value()) << answer->error();
            EXPECT_EQ(**answer, json(c.body_call));
            EXPECT_EQ(fakes_.taken().size(), before + 1);
        } else {
            ASSERT_FALSE(answer->has_value()) << **answer;
            EXPECT_NE(answer->error().find(fmt::format("`{}`", c.refused_key)), std::string::npos)
                << answer->error();
            EXPECT_NE(answer->error().find(fmt::format("command {}:", c.command)),
                      std::string::npos)
                << answer->error();
            EXPECT_NE(answer->error().find(c.reason), std::string::npos) << answer->error();
            EXPECT_EQ(fakes_.taken().size(), before) << "the body ran";
        }
    }
}

TEST_F(RouterTest, EveryTaskCommandIsCoveredByTheArgumentTable) {
    for (const auto name : command_names()) {
        const bool at_once = name.starts_with("get_tageston") || name == "get_now_playing" ||
                             name.find("schumann") != std::string_view::npos;
        if (at_once)
            continue;
        bool covered = false;
        for (const auto& c : kArgCases)
            covered |= c.command == name && !c.body_call.empty();
        EXPECT_TRUE(covered) << name;
    }
}

TEST_F(RouterTest, RefusalMessageNamesKeyCommandAndReason) {
    const auto answer = call("seek_local", R"({"positionMs":-1})");
    ASSERT_TRUE(answer && !answer->has_value());
    EXPECT_EQ(answer->error(),
              "invalid argument `positionMs` of command seek_local: expected a non-negative "
              "integer, got a negative number");
}

TEST_F(RouterTest, AtOnceCommandsAnswerBeforeRouteReturnsAndIgnoreArguments) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"get_tageston", "get_tageston"},
        {"get_tageston_cached", "get_tageston"},  // the same body
        {"get_now_playing", "get_now_playing"},
        {"toggle_schumann", "toggle_schumann"},
        {"get_schumann_hz", "get_schumann_hz"},
    };
    for (const auto& [name, body] : cases) {
        std::optional<CommandResult> answer;
        const bool taken = router_.route(name, json{{"hz", "junk"}},
                                         [&](CommandResult r) { answer = std::move(r); });
        EXPECT_TRUE(taken) << name;
        ASSERT_TRUE(answer.has_value()) << name << " did not answer inside route";
        EXPECT_EQ(answer->value(), json(body));
    }
}

TEST_F(RouterTest, NamesMatchWholeAndByteForByte) {
    const std::string_view refused[] = {
        "",
        "get_tageston ",
        " get_tageston",
        "Get_tageston",
        "GET_TAGESTON",
        "get_tageston_",
        "get_tagesto",
        "seek-local",
        "getTageston",
        std::string_view("get_tageston\0", 13),
        "plugin:event|listen",
        "stimmton",
    };
    for (const auto name : refused) {
        bool answered = false;
        EXPECT_FALSE(router_.route(name, json::object(), [&](CommandResult) { answered = true; }))
            << name;
        EXPECT_FALSE(answered);
    }
    EXPECT_TRUE(fakes_.taken().empty());
    EXPECT_EQ(command_names().size(), 20u);
    for (const auto name : command_names()) {
        const auto answer = call(name, R"({"url":"u","path":"p","positionMs":1,"hz":1})");
        EXPECT_TRUE(answer.has_value()) << name;
    }
}

// A body that throws (out of memory, say) does not end the program: its call is rejected with a
// message naming the command, and the router answers the next call.
TEST(Router, ABodyThatThrowsIsRejectedByNameAndTheNextCallIsAnswered) {
    runtime::Runtime rt(2, 1);
    FakeBodies fakes;
    auto bodies = fakes.bodies();
    bodies.play_local_track = [](CommandContext&, std::string, std::optional<double>,
                                 std::optional<double>) -> CommandBodies::Task {
        throw std::bad_alloc();
        co_return json(nullptr);
    };
    bodies.stop_stream = [](CommandContext&) -> CommandBodies::Task {
        const auto executor = co_await runtime::asio::this_coro::executor;
        co_await runtime::asio::post(executor, runtime::asio::use_awaitable);  // after a suspension
        throw std::runtime_error("ring lost");
    };
    bodies.toggle_schumann = []() -> CommandResult { throw std::length_error("too long"); };
    alignas(std::max_align_t) unsigned char storage[1]{};
    CommandRouter router(
        CommandContext{rt, *reinterpret_cast<AppState*>(storage), [](auto, auto) {}},
        std::move(bodies));
    const auto call = [&](std::string_view name, json args) {
        auto answer = std::make_shared<std::promise<CommandResult>>();
        auto future = answer->get_future();
        EXPECT_TRUE(router.route(name, std::move(args),
                                 [answer](CommandResult r) { answer->set_value(std::move(r)); }));
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << name;
        return future.get();
    };

    const std::pair<std::string_view, std::string_view> cases[] = {
        {"play_local_track", "command play_local_track failed: std::bad_alloc"},
        {"stop_stream", "command stop_stream failed: ring lost"},
        {"toggle_schumann", "command toggle_schumann failed: too long"},
    };
    for (const auto& [name, message] : cases) {
        const auto answer = call(name, json{{"path", "/m/a.wav"}});
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error(), message);
        EXPECT_EQ(call("get_local_position", json::object()).value(), json("get_local_position"))
            << "after " << name;
    }
    rt.shutdown();
}

TEST(Router, TaskCommandIsTakenWithoutWaitingForItsBody) {
    runtime::Runtime rt(2, 1);
    std::latch release(1);
    std::promise<CommandResult> answer;
    auto bodies = FakeBodies{}.bodies();
    bodies.stop_local = [&](CommandContext&) -> CommandBodies::Task {
        release.wait();
        co_return json(nullptr);
    };
    alignas(std::max_align_t) unsigned char storage[1]{};
    CommandRouter router(
        CommandContext{rt, *reinterpret_cast<AppState*>(storage), [](auto, auto) {}},
        std::move(bodies));
    EXPECT_TRUE(router.route("stop_local", json::object(),
                             [&](CommandResult r) { answer.set_value(std::move(r)); }));
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
    release.count_down();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get().value(), json(nullptr));
    rt.shutdown();
}

}  // namespace
}  // namespace velutone
