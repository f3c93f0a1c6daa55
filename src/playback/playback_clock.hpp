// The playback clock of the on-demand and local decode threads, and the drain wait that follows
// it once decoding has ended.
//
// Threads: owned by one decode thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "playback_shared.hpp"

namespace velutone::playback {

// A monotonic clock whose elapsed time is the playback position.
class PlaybackClock {
  public:
    using Clock = std::chrono::steady_clock;

    std::uint64_t elapsed_ms() const {
        const auto e =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin_);
        return e.count() < 0 ? 0 : static_cast<std::uint64_t>(e.count());
    }
    // Moves the origin so that the elapsed time equals `position_ms` now; positions beyond about
    // 139 years count as that much, which the clock's nanoseconds still hold.
    void rebase_to(std::uint64_t position_ms) {
        constexpr std::uint64_t kMaxMs = std::uint64_t{1} << 42;
        const auto ms = static_cast<std::int64_t>(std::min(position_ms, kMaxMs));
        origin_ = Clock::now() - std::chrono::milliseconds(ms);
    }

  private:
    Clock::time_point origin_ = Clock::now();
};

inline constexpr std::chrono::milliseconds kDrainStep{100};

// Every 100 ms until `stopped` is set: stores `position(e)` in `position_ms`, e being the clock's
// elapsed milliseconds, and leaves once `finished(e)` holds. The first test is made at once.
template <typename Position, typename Finished>
void drain_wait(const PlaybackClock& clock, PlaybackShared& shared, Position position,
                Finished finished) {
    while (!shared.stopped.load()) {
        const std::uint64_t e = clock.elapsed_ms();
        shared.position_ms.store(position(e));
        if (finished(e)) {
            return;
        }
        std::this_thread::sleep_for(kDrainStep);
    }
}

// The drain wait of a track of known (or zero) duration: the position follows the clock but
// never passes `duration_ms`; the wait ends `margin` after it.
inline void drain_known_duration(const PlaybackClock& clock, PlaybackShared& shared,
                                 std::uint64_t duration_ms, std::chrono::milliseconds margin) {
    const auto m = static_cast<std::uint64_t>(margin.count());
    drain_wait(
        clock, shared, [&](std::uint64_t e) { return std::min(e, duration_ms); },
        [&](std::uint64_t e) { return e >= duration_ms + m; });
}

}  // namespace velutone::playback
