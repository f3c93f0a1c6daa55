/*
 * Records events under one mutex. The sink appends each name and compact payload to two parallel
 * vectors and notifies the condition variable that `wait_for_count` waits on. The accessors return
 * copies taken under the same lock.
 */
#include "support/events.hpp"

namespace velutone::test {

EventSink RecordedEvents::sink() {
    // Captures `this`, so the RecordedEvents must outlive every use of the returned sink.
    return [this](std::string_view name, nlohmann::json payload) {
        std::lock_guard lock(mutex_);
        names_.emplace_back(name);
        payloads_.push_back(payload.dump());
        changed_.notify_all();
    };
}

bool RecordedEvents::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is rechecked after each wakeup. The wait answers false when the timeout passes
    // with fewer than `n` payloads.
    return changed_.wait_for(lock, timeout, [&] { return payloads_.size() >= n; });
}

std::vector<std::string> RecordedEvents::names() {
    std::lock_guard lock(mutex_);
    return names_;
}

std::vector<std::string> RecordedEvents::payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
}

std::vector<std::string> RecordedEvents::all() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    lines.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i)
        lines.push_back(names_[i] + " " + payloads_[i]);
    return lines;
}

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    // Resuming the search at `at + 1` counts overlapping finds, so "aa" occurs twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace velutone::test
