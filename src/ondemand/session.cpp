#include "ondemand/session.hpp"

namespace velutone::ondemand {

OnDemandSession::OnDemandSession(std::shared_ptr<PlaybackShared> shared_)
    : shared(std::move(shared_)) {}

OnDemandSession::~OnDemandSession() {
    if (shared)
        shared->stopped.store(true);
}

void OnDemandSession::stop() {
    if (shared)
        shared->stopped.store(true);
}

}  // namespace velutone::ondemand
