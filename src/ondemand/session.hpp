// A running on-demand track, as the session registry keeps it.
//
// Threads: created and stopped on a runtime worker (the command's); `shared` is read by any.
#pragma once

#include "playback_shared.hpp"

#include <memory>

namespace velutone::ondemand {

class OnDemandSession {
  public:
    explicit OnDemandSession(std::shared_ptr<PlaybackShared> shared);
    OnDemandSession(OnDemandSession&&) noexcept = default;
    OnDemandSession& operator=(OnDemandSession&&) noexcept = default;
    // Dropping a session marks its playback stopped.
    ~OnDemandSession();

    // Ends the playback; blocks the calling worker until the session's threads have ended.
    void stop();

    std::shared_ptr<PlaybackShared> shared;
};

}  // namespace velutone::ondemand
