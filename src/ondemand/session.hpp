// The running playback of one on-demand track, kept in the `ondemand_session` slot of
// `AppState`.
//
// A session owns its download thread, its decode thread and its `AudioOutput`, and shares
// `shared` with both threads and with the position and seek commands (read by any thread).
//
// `stop` (run by `AppState::stop_ondemand` while it holds the slot's lock, on a runtime worker,
// which it blocks): sets `stopped`; takes the output out, sets its stop flag and drops it (the
// sound ends within about 100 ms and what is queued is discarded); pauses 100 ms and joins the
// download thread; pauses 100 ms and joins the decode thread (the results of both are discarded);
// prints "[OnDemand] Session stopped".
//
// Destroying a session without `stop` sets `stopped` and leaves both threads to end by
// themselves; the output's own destruction sets its stop flag.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "audio/output.hpp"
#include "playback_shared.hpp"

namespace velutone::ondemand {

class OnDemandSession {
  public:
    explicit OnDemandSession(std::shared_ptr<PlaybackShared> shared,
                             std::optional<std::thread> download_thread = std::nullopt,
                             std::optional<std::thread> decode_thread = std::nullopt,
                             std::optional<audio::output::AudioOutput> output = std::nullopt);
    OnDemandSession(OnDemandSession&& other) noexcept;
    OnDemandSession& operator=(OnDemandSession&& other) noexcept;
    OnDemandSession(const OnDemandSession&) = delete;
    OnDemandSession& operator=(const OnDemandSession&) = delete;
    ~OnDemandSession();

    // The ordered stop described above. Afterwards the session holds nothing.
    void stop();

    std::shared_ptr<PlaybackShared> shared;

  private:
    void release() noexcept;

    std::optional<std::thread> download_thread_;
    std::optional<std::thread> decode_thread_;
    std::optional<audio::output::AudioOutput> output_;
};

}  // namespace velutone::ondemand
