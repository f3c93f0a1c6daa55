// The record through which a running on-demand or local session, its threads and the commands
// see the playback position, the duration, a pending seek and the end of playback.
//
// Threads: any. Every field is an atomic read and written without a lock; the three values a
// position command reads need not belong to the same instant.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace velutone {

struct PlaybackShared {
    std::atomic<std::uint64_t> position_ms{0};  // written by the decode thread
    std::atomic<std::uint64_t> duration_ms{0};  // 0 while unknown
    // A pending seek; 0 means none. The decode thread takes it with `take_seek()`.
    std::atomic<std::uint64_t> seek_target_ms{0};
    std::atomic<bool> stopped{false};  // playback has ended or was stopped

    // Swaps the seek target with 0: a request is taken exactly once; 0 is never a request.
    std::uint64_t take_seek() { return seek_target_ms.exchange(0); }
};

// The position record {"position_ms":..,"duration_ms":..,"playing":..}, keys in this order.
nlohmann::ordered_json position_json(const PlaybackShared& shared);

}  // namespace velutone
