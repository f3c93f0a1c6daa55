// The command router with the program's own command bodies, its own runtime and session
// registry, driven the way the page drives it: a command name and its JSON arguments, one answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app_state.hpp"
#include "commands.hpp"
#include "runtime/runtime.hpp"

namespace velutone::test {

class ProgramRouter {
  public:
    ~ProgramRouter() {
        runtime_.block_on(state_.stop_all_audio(SourceKind::stimmton));  // as a start does
        runtime_.shutdown();  // every task ends before the router and the state go
    }

    // Routes one call (arguments as JSON text) and waits up to `limit` for its answer.
    velutone::CommandResult call(std::string_view name, std::string_view args_text,
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto answer = std::make_shared<std::promise<velutone::CommandResult>>();
        auto future = answer->get_future();
        const bool taken =
            router_.route(name, nlohmann::json::parse(args_text),
                          [answer](velutone::CommandResult r) { answer->set_value(r); });
        if (!taken)
            return std::unexpected("not routed: " + std::string(name));
        if (future.wait_for(limit) != std::future_status::ready)
            return std::unexpected("no answer from " + std::string(name));
        return future.get();
    }

  private:
    runtime::Runtime runtime_{4, 2};
    AppState state_;
    CommandRouter router_{CommandContext{runtime_, state_, [](std::string_view, nlohmann::json) {}},
                          production_command_bodies()};
};

}  // namespace velutone::test
