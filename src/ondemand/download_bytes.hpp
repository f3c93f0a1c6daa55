// The bytes of one track download, kept whole in memory while they arrive.
//
// Shared (by `std::shared_ptr`) between the start command, the download thread and the decode
// thread's reader. Bytes are only ever appended, never removed, so any earlier position can be
// read again without a new request. Storage grows in fixed blocks: appending never copies what
// is already stored, so memory stays at about the number of bytes held.
//
// Threads: `append` and `mark_complete` are called by the download thread only (`mark_complete`
// once, after the last `append`). `size`, `complete`, `cut_short` and `read_at` may be called
// from any thread.
// The lock is held only to append one chunk, to copy out one read or to read the size; a waiting
// `read_at` releases it before each sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velutone::ondemand {

class DownloadBytes {
  public:
    static constexpr std::size_t kBlockSize = 1 << 20;
    static constexpr std::chrono::milliseconds kWaitStep{10};

    void append(std::span<const char> chunk);
    // The download has ended: `whole` when the body arrived complete, false when it ended early
    // (an error, a stall, a stop, the bound, no response), so that the end of the data is not the
    // end of the track.
    void mark_complete(bool whole) {
        cut_short_.store(!whole, std::memory_order_relaxed);
        complete_.store(true, std::memory_order_release);
    }

    bool complete() const { return complete_.load(std::memory_order_acquire); }
    // True once the download has ended before the end of its body.
    bool cut_short() const { return complete() && cut_short_.load(std::memory_order_relaxed); }
    std::uint64_t size() const;
    // The total once the download has ended; unknown before.
    std::optional<std::uint64_t> final_size() const;

    // Copies bytes from `pos` into `out`, waiting for them while the download runs:
    //   bytes at or after `pos`        copies min(available, out.size()) and answers the count;
    //   none there and complete        answers 0 (end of data);
    //   none there and `stopped` set   answers the error "Stopped";
    //   otherwise                      sleeps 10 ms without the lock and tries again.
    // A position beyond the bytes held counts as no byte there.
    std::expected<std::size_t, std::string> read_at(std::uint64_t pos, std::span<std::uint8_t> out,
                                                    const std::atomic<bool>& stopped) const;

  private:
    std::size_t copy_out(std::uint64_t pos, std::span<std::uint8_t> out) const;  // lock held

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::uint64_t size_ = 0;
    std::atomic<bool> complete_{false};
    std::atomic<bool> cut_short_{false};  // written before `complete_`
};

}  // namespace velutone::ondemand
