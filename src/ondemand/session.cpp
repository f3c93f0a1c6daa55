#include "ondemand/session.hpp"

#include <chrono>

#include "log.hpp"

namespace velutone::ondemand {

namespace {

constexpr std::chrono::milliseconds kPauseBeforeJoin{100};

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

void detach(std::optional<std::thread>& thread) {
    if (thread && thread->joinable()) {
        thread->detach();
    }
    thread.reset();
}

}  // namespace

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
    detach(download_thread_);
    detach(decode_thread_);
    output_.reset();
    shared.reset();
}

void OnDemandSession::stop() {
    if (shared) {
        shared->stopped.store(true);
    }
    output_.reset();
    join_after_pause(download_thread_);
    join_after_pause(decode_thread_);
    log::out("[OnDemand] Session stopped");
    release();
}

}  // namespace velutone::ondemand
