#include "local/session.hpp"

namespace velutone::local {

LocalSession::LocalSession(std::shared_ptr<PlaybackShared> shared_) : shared(std::move(shared_)) {}

LocalSession::~LocalSession() {
    if (shared)
        shared->stopped.store(true);
}

void LocalSession::stop() {
    if (shared)
        shared->stopped.store(true);
}

}  // namespace velutone::local
