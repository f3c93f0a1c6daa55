/*
 * Ends an on-demand session in one of two ways. Move assignment and the destructor both go through
 * release, which raises stopped and detaches any joinable thread, so neither blocks. stop, which
 * the caller can reach only by moving the session, first drops the output and then waits for each
 * thread. release runs last and clears whatever remains.
 */
#include "ondemand/session.hpp"

#include <chrono>

#include "log.hpp"

namespace velutone::ondemand {

namespace {

constexpr std::chrono::milliseconds kPauseBeforeJoin{100};

// Even a finished thread costs the 100 ms pause; an empty optional returns at once.
void join_after_pause(std::optional<std::thread>& thread) {
    if (!thread) {
        return;
    }
    std::this_thread::sleep_for(kPauseBeforeJoin);
    if (thread->joinable()) {
        thread->join();
    }
    thread.reset();
}

}  // namespace

OnDemandSession::OnDemandSession(std::shared_ptr<PlaybackShared> shared,
                                 std::thread download_thread, std::thread decode_thread,
                                 audio::output::AudioOutput output)
    : shared_(std::move(shared)),
      download_thread_(std::move(download_thread)),
      decode_thread_(std::move(decode_thread)),
      output_(std::move(output)) {}

// The session held here is released first, so its threads are told to stop and detached before the
// other session's are taken.
OnDemandSession& OnDemandSession::operator=(OnDemandSession&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        download_thread_ = std::move(other.download_thread_);
        decode_thread_ = std::move(other.decode_thread_);
        output_ = std::move(other.output_);
    }
    return *this;
}

OnDemandSession::~OnDemandSession() { release(); }

// A moved-from session has a null shared_ and threads that are no longer joinable, so release does
// nothing for it.
void OnDemandSession::release() noexcept {
    if (shared_) {
        shared_->stopped.store(true);
    }
    for (auto* thread : {&download_thread_, &decode_thread_}) {
        if (*thread && (*thread)->joinable()) {
            (*thread)->detach();
        }
        thread->reset();
    }
    output_.reset();
    shared_.reset();
}

void OnDemandSession::stop() && {
    if (shared_) {
        shared_->stopped.store(true);
    }
    // The output is dropped before either join, so the sound ends before this worker waits on the
    // threads.
    output_.reset();
    join_after_pause(download_thread_);
    join_after_pause(decode_thread_);
    log::out("[OnDemand] Session stopped");
    release();
}

}  // namespace velutone::ondemand
