// A running local file, as the session registry keeps it.
//
// Threads: created and stopped on a runtime worker (the command's); `shared` is read by any.
#pragma once

#include "playback_shared.hpp"

#include <memory>

namespace velutone::local {

class LocalSession {
  public:
    explicit LocalSession(std::shared_ptr<PlaybackShared> shared);
    LocalSession(LocalSession&&) noexcept = default;
    LocalSession& operator=(LocalSession&&) noexcept = default;
    // Dropping a session marks its playback stopped.
    ~LocalSession();

    // Ends the playback; blocks the calling worker until the session's threads have ended.
    void stop();

    std::shared_ptr<PlaybackShared> shared;
};

}  // namespace velutone::local
