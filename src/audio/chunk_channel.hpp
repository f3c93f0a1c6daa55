// The bounded chunk channel between a source thread and an output's render callback.
//
// Capacity is counted in chunks (8 for every output), not samples. Any number of senders (copies
// of one `ChunkSender`) feed one `ChunkReceiver`.
//
// Threads:
// - `ChunkSender::send` runs on source threads. It blocks while the channel is full and fails
//   once the receiver is gone. Senders are serialised by a mutex among themselves.
// - `ChunkReceiver::try_receive` is consumer-only and meant for the real-time render callback:
//   it never blocks and never takes a lock (atomics plus a futex wake of a blocked sender).
// - Destroying the receiver discards what is queued and makes every later send fail; destroying
//   the last sender lets the receiver drain the queue and then report `disconnected`.
#pragma once

#include "audio/chunk.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace velutone::audio {

namespace detail {
struct ChunkChannelState;
}

class ChunkSender {
  public:
    ChunkSender(const ChunkSender& other);  // another sending end of the same channel
    ChunkSender& operator=(const ChunkSender& other);
    ChunkSender(ChunkSender&& other) noexcept;
    ChunkSender& operator=(ChunkSender&& other) noexcept;
    ~ChunkSender();

    // Queues `chunk`, waiting while the channel is full. Returns false (and drops the chunk)
    // when the receiver is gone, including while waiting.
    [[nodiscard]] bool send(AudioChunk chunk);

  private:
    friend std::pair<ChunkSender, class ChunkReceiver> make_chunk_channel(std::size_t);
    explicit ChunkSender(std::shared_ptr<detail::ChunkChannelState> state);
    void release() noexcept;

    std::shared_ptr<detail::ChunkChannelState> state_;
};

class ChunkReceiver {
  public:
    enum class Status {
        chunk,         // `out` holds the next chunk
        empty,         // nothing queued right now
        disconnected,  // nothing queued and every sender is gone
    };

    ChunkReceiver(ChunkReceiver&& other) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver();

    // Takes the next chunk without waiting. Wait-free apart from waking a blocked sender.
    Status try_receive(AudioChunk& out);

  private:
    friend std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t);
    explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state);
    void release() noexcept;

    std::shared_ptr<detail::ChunkChannelState> state_;
};

inline constexpr std::size_t kChunkChannelCapacity = 8;

// A new channel holding at most `capacity` (at least 1) chunks.
std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(
    std::size_t capacity = kChunkChannelCapacity);

}  // namespace velutone::audio
