// PulseAudio helpers for device tests: a server of the test's own, the environment the
// program reads to find it, and our streams as the server lists them.
#pragma once

#include "support/process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velutone::test {

// Sets (or, with nullopt, removes) an environment variable for its lifetime, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A PulseAudio server in a private runtime folder, for tests that stop, kill or empty a server
// (the shared test server stays untouched). Each entry of `null_sinks` loads one
// module-null-sink with those arguments; with none the server has no sink at all. While it
// lives, PULSE_SERVER reaches it and PULSE_SINK is unset, so outputs play on its default sink.
class PrivatePulse {
  public:
    explicit PrivatePulse(const std::vector<std::string>& null_sinks);
    // Whether the server's socket appeared.
    bool started() const { return started_; }
    // Sends `signal` to the server without waiting (SIGSTOP, SIGKILL...).
    void signal(int signal) { server_->signal(signal); }

  private:
    TempDir dir_;
    std::optional<BackgroundProcess> server_;
    bool started_ = false;
    std::optional<ScopedEnv> server_env_;
    std::optional<ScopedEnv> sink_env_;
};

// One of our streams on the server ("Orvenna Velutone" sink inputs).
struct OurSinkInput {
    std::string sink;  // the sink's name
    bool corked = false;
    std::string spec;  // the sample specification, e.g. "float32le 2ch 48000Hz"
};
std::vector<OurSinkInput> our_sink_inputs();

}  // namespace velutone::test
