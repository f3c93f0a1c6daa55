#include "audio/chunk_channel.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velutone::audio {
namespace detail {

// A ring of `slots` with monotonic counters. `head` is advanced by the sender that holds
// `send_mutex`, `tail` only by the receiver. A blocked sender sleeps on `progress` (a futex
// through std::atomic::wait), which the receiver bumps after every take and when it goes away,
// so the receiver never touches the mutex while it is alive.
struct ChunkChannelState {
    explicit ChunkChannelState(std::size_t capacity) : slots(capacity) {}

    std::vector<AudioChunk> slots;
    std::atomic<std::uint64_t> head{0};
    std::atomic<std::uint64_t> tail{0};
    std::atomic<std::uint32_t> progress{0};
    std::atomic<std::size_t> senders{1};
    std::atomic<bool> receiver_alive{true};
    std::mutex send_mutex;

    std::size_t capacity() const { return slots.size(); }
    void wake_sender(bool all) {
        progress.fetch_add(1, std::memory_order_release);
        if (all)
            progress.notify_all();
        else
            progress.notify_one();
    }
};

}  // namespace detail

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChunkChannelState>(capacity == 0 ? 1 : capacity);
    return {ChunkSender(state), ChunkReceiver(state)};
}

// ---- sending end ----

ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkChannelState> state)
    : state_(std::move(state)) {}

ChunkSender::ChunkSender(const ChunkSender& other) : state_(other.state_) {
    if (state_)
        state_->senders.fetch_add(1, std::memory_order_relaxed);
}

ChunkSender& ChunkSender::operator=(const ChunkSender& other) {
    if (this != &other) {
        release();
        state_ = other.state_;
        if (state_)
            state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    return *this;
}

ChunkSender::ChunkSender(ChunkSender&& other) noexcept : state_(std::move(other.state_)) {}

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ChunkSender::~ChunkSender() {
    release();
}

void ChunkSender::release() noexcept {
    if (!state_)
        return;
    // Release ordering: a receiver that sees the count drop also sees every chunk sent before.
    state_->senders.fetch_sub(1, std::memory_order_acq_rel);
    state_.reset();
}

bool ChunkSender::send(AudioChunk chunk) {
    if (!state_)
        return false;
    auto& s = *state_;
    std::lock_guard lock(s.send_mutex);
    const std::uint64_t head = s.head.load(std::memory_order_relaxed);
    for (;;) {
        // Read `progress` before testing, so a take in between makes the wait return at once.
        const std::uint32_t seen = s.progress.load(std::memory_order_acquire);
        if (!s.receiver_alive.load(std::memory_order_acquire))
            return false;
        if (head - s.tail.load(std::memory_order_acquire) < s.capacity())
            break;
        s.progress.wait(seen, std::memory_order_acquire);
    }
    s.slots[head % s.capacity()] = std::move(chunk);
    s.head.store(head + 1, std::memory_order_release);
    return true;
}

// ---- receiving end ----

ChunkReceiver::ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state)
    : state_(std::move(state)) {}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ChunkReceiver::~ChunkReceiver() {
    release();
}

void ChunkReceiver::release() noexcept {
    if (!state_)
        return;
    auto& s = *state_;
    s.receiver_alive.store(false, std::memory_order_release);
    s.wake_sender(true);
    {
        // Senders test `receiver_alive` under the mutex before they write a slot, so after this
        // lock nothing more arrives; free what is queued now rather than with the last sender.
        std::lock_guard lock(s.send_mutex);
        const std::uint64_t head = s.head.load(std::memory_order_acquire);
        for (std::uint64_t i = s.tail.load(std::memory_order_relaxed); i != head; ++i)
            s.slots[i % s.capacity()] = AudioChunk{};
        s.tail.store(head, std::memory_order_release);
    }
    state_.reset();
}

ChunkReceiver::Status ChunkReceiver::try_receive(AudioChunk& out) {
    auto& s = *state_;
    const std::uint64_t tail = s.tail.load(std::memory_order_relaxed);
    if (tail == s.head.load(std::memory_order_acquire)) {
        if (s.senders.load(std::memory_order_acquire) != 0)
            return Status::empty;
        // The last sender may have sent just before it left.
        if (tail == s.head.load(std::memory_order_acquire))
            return Status::disconnected;
    }
    out = std::move(s.slots[tail % s.capacity()]);
    s.slots[tail % s.capacity()] = AudioChunk{};
    s.tail.store(tail + 1, std::memory_order_release);
    s.wake_sender(false);
    return Status::chunk;
}

}  // namespace velutone::audio
