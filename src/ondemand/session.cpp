/*
 * Owns one track's download thread, decode thread and output, and ends them in one of two ways.
 * stop silences the output, then pauses and joins both threads. release, called by the destructor
 * and by move assignment, only raises stopped and lets the threads go.
 */
#include "ondemand/session.hpp"

#include "log.hpp"
#include "playback/session_threads.hpp"

namespace velutone::ondemand {

OnDemandSession::OnDemandSession(std::shared_ptr<PlaybackShared> shared_,
                                 std::optional<std::thread> download_thread,
                                 std::optional<std::thread> decode_thread,
                                 std::optional<audio::output::AudioOutput> output)
    : shared(std::move(shared_)),
      download_thread_(std::move(download_thread)),
      decode_thread_(std::move(decode_thread)),
      output_(std::move(output)) {}

OnDemandSession::OnDemandSession(OnDemandSession&& other) noexcept
    : shared(std::move(other.shared)),
      download_thread_(std::exchange(other.download_thread_, std::nullopt)),
      decode_thread_(std::exchange(other.decode_thread_, std::nullopt)),
      output_(std::exchange(other.output_, std::nullopt)) {}

OnDemandSession& OnDemandSession::operator=(OnDemandSession&& other) noexcept {
    if (this != &other) {
        // The old session's threads are let go first; assigning over an engaged optional that
        // holds a joinable thread would call std::terminate.
        release();
        shared = std::move(other.shared);
        download_thread_ = std::exchange(other.download_thread_, std::nullopt);
        decode_thread_ = std::exchange(other.decode_thread_, std::nullopt);
        output_ = std::exchange(other.output_, std::nullopt);
    }
    return *this;
}

OnDemandSession::~OnDemandSession() {
    release();
}

void OnDemandSession::release() noexcept {
    if (shared) {
        shared->stopped.store(true);
    }
    playback::let_go(download_thread_);
    playback::let_go(decode_thread_);
    output_.reset();
    shared.reset();
}

void OnDemandSession::stop() {
    if (shared) {
        shared->stopped.store(true);
    }
    // Dropping the output first silences it before the blocking joins.
    output_.reset();
    playback::join_after_pause(download_thread_);
    playback::join_after_pause(decode_thread_);
    log::out("[OnDemand] Session stopped");
    // Both threads have been joined here, so release only clears what is left.
    release();
}

}  // namespace velutone::ondemand
