/*
 * Ownership of one local playback: the session holds the decode thread and the output, shares the
 * stop flag with the thread, and hands all of them on when moved.
 */
#include "local/session.hpp"

#include <utility>

#include "log.hpp"
#include "playback/session_threads.hpp"

namespace velutone::local {

LocalSession::LocalSession(std::shared_ptr<PlaybackShared> shared_,
                           std::optional<std::thread> decode_thread,
                           std::optional<audio::output::AudioOutput> output)
    : shared(std::move(shared_)),
      decode_thread_(std::move(decode_thread)),
      output_(std::move(output)) {}

// The moved-from session is left with an empty shared, thread and output, so its later release
// sets no flag and touches nothing.
LocalSession::LocalSession(LocalSession&& other) noexcept
    : shared(std::move(other.shared)),
      decode_thread_(std::exchange(other.decode_thread_, std::nullopt)),
      output_(std::exchange(other.output_, std::nullopt)) {}

LocalSession& LocalSession::operator=(LocalSession&& other) noexcept {
    if (this != &other) {
        // Assigning over a live session first winds it down as destruction would: stop flag set,
        // thread let go, output dropped.
        release();
        shared = std::move(other.shared);
        decode_thread_ = std::exchange(other.decode_thread_, std::nullopt);
        output_ = std::exchange(other.output_, std::nullopt);
    }
    return *this;
}

LocalSession::~LocalSession() {
    release();
}

void LocalSession::release() noexcept {
    if (shared)
        shared->stopped.store(true);
    playback::let_go(decode_thread_);
    output_.reset();
}

void LocalSession::stop() {
    if (shared)
        shared->stopped.store(true);
    // The output is shut down before the wait for the decode thread begins.
    output_.reset();
    playback::join_after_pause(decode_thread_);
    log::out("[Local] Session stopped");
}

}  // namespace velutone::local
