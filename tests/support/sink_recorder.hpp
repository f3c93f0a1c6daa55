// Recording what a PulseAudio sink plays, for integration tests on the test services' private
// server (scripts/lib/services.sh): `parec` on the sink's monitor into a WAV file.
#pragma once

#include "support/process.hpp"
#include "support/signal.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velutone::test {

// True when a PulseAudio server answers (pactl info).
bool pulse_available();
// The server's default sink name, empty when none.
std::string pulse_default_sink();

class SinkRecorder {
  public:
    // Starts recording `sink`'s monitor as float32 stereo at `rate` with a 10 ms latency.
    SinkRecorder(const std::string& sink, unsigned rate, std::filesystem::path file);
    // Bytes written to the file so far: a clock in the recording's own time (see frame_of).
    std::uintmax_t bytes_so_far() const;
    // Waits up to `timeout` for a sample louder than `level` and answers where it lies in the
    // file, in the units of `bytes_so_far`; nullopt when none came in time.
    std::optional<std::uintmax_t> wait_for_sound(float level, std::chrono::milliseconds timeout);
    // Ends the recording and reads it; nullopt when the file cannot be read.
    std::optional<WavAudio> stop();
    // The frame index that `bytes_so_far()` stood for, valid after `stop()`.
    std::int64_t frame_of(std::uintmax_t bytes) const;

  private:
    std::filesystem::path file_;
    BackgroundProcess parec_;
    std::uintmax_t header_bytes_ = 0;
};

}  // namespace velutone::test
