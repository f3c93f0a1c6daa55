// A running local file, as the session registry keeps it.
//
// The session owns its decode thread and its `AudioOutput` and shares `shared` with the decode
// thread and the position and seek commands (read by any thread).
//
// `stop` (run by `AppState::stop_local` while it holds the slot's lock, on a runtime worker,
// which it blocks): sets `stopped`; takes the output out and drops it (its stop flag is set, the
// sound ends within about 100 ms and what is queued is discarded); pauses 100 ms and joins the
// decode thread (its result is discarded); prints "[Local] Session stopped".
//
// Destroying a session without `stop` sets `stopped` and nothing else: the thread is detached
// and the output's own destruction sets its stop flag.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "audio/output.hpp"
#include "playback_shared.hpp"

namespace velutone::local {

class LocalSession {
  public:
    explicit LocalSession(std::shared_ptr<PlaybackShared> shared,
                          std::optional<std::thread> decode_thread = std::nullopt,
                          std::optional<audio::output::AudioOutput> output = std::nullopt);
    LocalSession(LocalSession&& other) noexcept;
    LocalSession& operator=(LocalSession&& other) noexcept;
    LocalSession(const LocalSession&) = delete;
    LocalSession& operator=(const LocalSession&) = delete;
    ~LocalSession();

    // The ordered stop described above. Afterwards the session holds nothing.
    void stop();

    std::shared_ptr<PlaybackShared> shared;

  private:
    void release() noexcept;

    std::optional<std::thread> decode_thread_;
    std::optional<audio::output::AudioOutput> output_;
};

}  // namespace velutone::local
