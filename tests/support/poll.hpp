// Polling a value until it reaches a state, for tests that watch a session from outside.
#pragma once

#include <chrono>
#include <thread>

namespace velutone::test {

// Reads `read()` every 50 ms until `done` holds for the value or `limit` has passed; answers the
// last value read.
template <typename Read, typename Done>
auto poll_until(Read read, Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto value = read();
    while (!done(value) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        value = read();
    }
    return value;
}

}  // namespace velutone::test
