// The program's command router with its real bodies, driven as the page drives it: a command
// name and a JSON argument object in, the JSON answer or the rejection message out.
//
// The bodies start as `production_command_bodies()`; `adjust` may replace the few that a test
// points at a loopback server instead of the build's station. The destructor stops every source
// and then the runtime. Calls may come from any test thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app_state.hpp"
#include "commands.hpp"
#include "runtime/runtime.hpp"

namespace velutone::test {

class RouterHarness {
  public:
    explicit RouterHarness(const std::function<void(CommandBodies&)>& adjust = {});
    ~RouterHarness();
    RouterHarness(const RouterHarness&) = delete;
    RouterHarness& operator=(const RouterHarness&) = delete;

    // Routes one call and waits for its answer; a call that is not taken or not answered within
    // `timeout` fails the test and answers a message saying so.
    velutone::CommandResult call(std::string_view name,
                                 nlohmann::json args = nlohmann::json::object(),
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Routes one call without waiting: its answer arrives in the future. A call that is not
    // taken fails the test and answers a message saying so.
    std::future<velutone::CommandResult> start(std::string_view name,
                                               nlohmann::json args = nlohmann::json::object());

    runtime::Runtime& runtime() { return runtime_; }
    AppState& state() { return state_; }

  private:
    runtime::Runtime runtime_{4, 2};
    AppState state_;
    CommandRouter router_;
};

}  // namespace velutone::test
