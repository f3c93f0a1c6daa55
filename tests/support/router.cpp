/*
 * Wraps the command router for tests: the constructor builds the production bodies, lets `adjust`
 * edit them, and hands them to a router whose event callback drops every event. `start` turns the
 * router's answer callback into a future, and `call` waits on that future until a deadline.
 */
#include "support/router.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace velutone::test {

namespace {

// An empty `adjust` leaves the production bodies unchanged.
CommandBodies adjusted(const std::function<void(CommandBodies&)>& adjust) {
    CommandBodies bodies = production_command_bodies();
    if (adjust) {
        adjust(bodies);
    }
    return bodies;
}

}  // namespace

RouterHarness::RouterHarness(const std::function<void(CommandBodies&)>& adjust)
    : router_(CommandContext{runtime_, state_, [](std::string_view, nlohmann::json) {}},
              adjusted(adjust)) {}

RouterHarness::~RouterHarness() {
    runtime_.block_on(state_.stop_all_audio(SourceKind::stimmton));  // as a start does
    runtime_.shutdown();
}

std::future<velutone::CommandResult> RouterHarness::start(std::string_view name,
                                                          nlohmann::json args) {
    // Shared, so the promise lives for as long as the router holds the answer callback, even after
    // this frame returns.
    auto answer = std::make_shared<std::promise<velutone::CommandResult>>();
    auto future = answer->get_future();
    if (!router_.route(name, std::move(args),
                       [answer](velutone::CommandResult r) { answer->set_value(std::move(r)); })) {
        ADD_FAILURE() << "the router did not take " << name;
        // Fulfils the promise here, because no callback will run, so the returned future is still
        // ready.
        answer->set_value(std::unexpected("not taken: " + std::string(name)));
    }
    return future;
}

velutone::CommandResult RouterHarness::call(std::string_view name, nlohmann::json args,
                                            std::chrono::milliseconds timeout) {
    auto future = start(name, std::move(args));
    if (future.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << name << " was not answered in time";
        return std::unexpected("no answer: " + std::string(name));
    }
    return future.get();
}

}  // namespace velutone::test
