// The running playback of one on-demand track, kept in the `ondemand_session` slot of
// `AppState`.
//
// A session owns its download thread, its decode thread and its `AudioOutput`, and shares its
// `PlaybackShared` with both threads and with the position and seek commands.
//
// `stop` (called by `AppState::stop_ondemand` while it holds the slot's lock, on a runtime
// worker, which it blocks): sets `stopped`; takes the output out, sets its stop flag and drops it
// (the sound ends within about 100 ms and what is queued is discarded); pauses 100 ms and joins
// the download thread; pauses 100 ms and joins the decode thread (results and failures of both
// are discarded); prints "[OnDemand] Session stopped".
//
// Destroying a session without `stop` sets `stopped` and lets both threads run on to their own
// end; the output's own destruction sets its stop flag.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "app_state.hpp"
#include "audio/output.hpp"

namespace velutone::ondemand {

class OnDemandSession {
public:
    OnDemandSession(std::shared_ptr<PlaybackShared> shared, std::thread download_thread,
                    std::thread decode_thread, audio::output::AudioOutput output);
    OnDemandSession(OnDemandSession&&) noexcept = default;
    OnDemandSession& operator=(OnDemandSession&&) noexcept;
    OnDemandSession(const OnDemandSession&) = delete;
    OnDemandSession& operator=(const OnDemandSession&) = delete;
    ~OnDemandSession();

    // The ordered stop described above; consumes the session.
    void stop() &&;

    const std::shared_ptr<PlaybackShared>& shared() const { return shared_; }

private:
    void release() noexcept;

    std::shared_ptr<PlaybackShared> shared_;
    std::optional<std::thread> download_thread_;
    std::optional<std::thread> decode_thread_;
    std::optional<audio::output::AudioOutput> output_;
};

}  // namespace velutone::ondemand
