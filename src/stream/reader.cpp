/*
 * Implements the byte ring as a fixed circular buffer guarded by one mutex and one condition
 * variable, shared by every copy of a `StreamReader`. Pushes write at head plus size and move the
 * head forward to drop old bytes; reads take bytes from the head and wake on each push or end.
 * Only the first end reason given is kept.
 */
#include "stream/reader.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace velutone::stream {

struct StreamReader::Buffer {
    std::mutex mutex;
    std::condition_variable changed;
    // The bytes start uninitialized; reads stay within `size`, so only bytes already written are
    // ever read.
    std::unique_ptr<std::byte[]> data = std::make_unique_for_overwrite<std::byte[]>(kRingCapacity);
    std::size_t head = 0;  // index of the oldest byte
    std::size_t size = 0;
    bool ended = false;
    std::string end_reason;  // set with `ended`

    // Copies `bytes` into the ring at logical position `at` (from the head); wraps around.
    void write_at(std::size_t at, std::span<const std::byte> bytes) {
        // Example with capacity C, head C-4, `at` 2 and six bytes: the write starts at C-2, two
        // bytes go to the end of the array and four to the front. When nothing wraps, the second
        // copy moves zero bytes.
        const std::size_t start = (head + at) % kRingCapacity;
        const std::size_t first = std::min(bytes.size(), kRingCapacity - start);
        std::memcpy(data.get() + start, bytes.data(), first);
        std::memcpy(data.get(), bytes.data() + first, bytes.size() - first);
    }

    // Requires `out.size() <= size`, which `read` ensures; it advances the head with wraparound
    // and shrinks the size.
    void take(std::span<std::byte> out) {
        const std::size_t first = std::min(out.size(), kRingCapacity - head);
        std::memcpy(out.data(), data.get() + head, first);
        std::memcpy(out.data() + first, data.get(), out.size() - first);
        head = (head + out.size()) % kRingCapacity;
        size -= out.size();
    }
};

StreamReader::StreamReader() : buffer_(std::make_shared<Buffer>()) {}

void StreamReader::push_data(std::span<const std::byte> bytes) {
    Buffer& b = *buffer_;
    {
        std::lock_guard lock(b.mutex);
        // A push at least as large as the ring empties it and keeps only its last C bytes, so the
        // write starts at index 0 with no wrap.
        if (bytes.size() >= kRingCapacity) {
            b.head = 0;
            b.size = 0;
            bytes = bytes.last(kRingCapacity);
        } else if (const std::size_t total = b.size + bytes.size(); total > kRingCapacity) {
            const std::size_t drop = total - kRingCapacity;
            b.head = (b.head + drop) % kRingCapacity;
            b.size -= drop;
        }
        b.write_at(b.size, bytes);
        b.size += bytes.size();
    }
    b.changed.notify_all();
}

void StreamReader::mark_ended(std::string why) {
    {
        std::lock_guard lock(buffer_->mutex);
        // A later call keeps the earlier reason but still leaves the ring ended.
        if (!buffer_->ended)
            buffer_->end_reason = std::move(why);
        buffer_->ended = true;
    }
    buffer_->changed.notify_all();
}

std::string StreamReader::end_reason() const {
    std::lock_guard lock(buffer_->mutex);
    return buffer_->end_reason;
}

std::size_t StreamReader::buffer_size() const {
    std::lock_guard lock(buffer_->mutex);
    return buffer_->size;
}

bool StreamReader::has_initial_buffer() const {
    return buffer_size() >= kInitialBuffer;
}

std::size_t StreamReader::read(std::span<std::byte> out) {
    Buffer& b = *buffer_;
    std::unique_lock lock(b.mutex);
    // The timed wait rechecks at least every 10 ms even if a notify is missed, and the loop
    // absorbs spurious wakeups.
    while (b.size == 0 && !b.ended)
        b.changed.wait_for(lock, kReadPoll);
    // The read may be short: it returns what is buffered, up to `out.size()`, without waiting to
    // fill `out`.
    const std::size_t n = std::min(out.size(), b.size);
    b.take(out.first(n));
    return n;
}

std::expected<std::size_t, std::string> RingSource::read(std::span<std::uint8_t> buffer) {
    return ring_.read(std::as_writable_bytes(buffer));
}

std::expected<std::uint64_t, std::string> RingSource::seek(audio::SeekFrom, std::int64_t) {
    return std::unexpected(std::string(kSeekUnsupported));
}

}  // namespace velutone::stream
