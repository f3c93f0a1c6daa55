// Records the events a command context sends to the page, for tests that wait on them.
#pragma once

#include "command_context.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace velutone::test {

class RecordedEvents {
  public:
    // A sink that records each event; safe to call from any thread.
    EventSink sink();

    // Waits until at least `n` events were recorded; false on timeout.
    bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<std::string> names();
    // Each payload as compact JSON text.
    std::vector<std::string> payloads();
    // Each event as "{name} {payload}".
    std::vector<std::string> all();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::vector<std::string> payloads_;
};

// How often `needle` stands in `text`, overlapping finds included.
int occurrences(const std::string& text, const std::string& needle);

}  // namespace velutone::test
