/*
 * Keeps appended chunks in 1 MiB blocks under one mutex and serves positioned reads from them.
 * `append` fills the last block and adds a new one at each block boundary; `copy_out` finds a
 * position in block at / kBlockSize at offset at % kBlockSize. `read_at` loops: under the lock it
 * copies bytes, reports the end or reports a stop, and otherwise sleeps without the lock.
 */
#include "ondemand/download_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace velutone::ondemand {

void DownloadBytes::append(std::span<const char> chunk) {
    std::lock_guard guard(lock_);
    std::size_t done = 0;
    while (done < chunk.size()) {
        const std::size_t offset = static_cast<std::size_t>(size_ % kBlockSize);
        // A block is added when the fill sits on a boundary with every block full: size_ 1 MiB
        // with one block gives 1 == 1, so a second is pushed.
        if (offset == 0 && size_ / kBlockSize == blocks_.size()) {
            // Left uninitialised: pages become resident only as bytes are written into them.
            blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize));
        }
        // Limited to the room left in the block: a 2.5 MiB chunk into empty storage is copied as 1
        // MiB, 1 MiB and 0.5 MiB.
        const std::size_t n = std::min(chunk.size() - done, kBlockSize - offset);
        std::memcpy(blocks_.back().get() + offset, chunk.data() + done, n);
        done += n;
        size_ += n;
    }
}

std::uint64_t DownloadBytes::size() const {
    std::lock_guard guard(lock_);
    return size_;
}

std::optional<std::uint64_t> DownloadBytes::final_size() const {
    // `complete` is tested first: since the last `append` comes before `mark_complete`, the size
    // read after it is final.
    if (!complete()) {
        return std::nullopt;
    }
    return size();
}

std::size_t DownloadBytes::copy_out(std::uint64_t pos, std::span<std::uint8_t> out) const {
    const std::size_t total =
        static_cast<std::size_t>(std::min<std::uint64_t>(size_ - pos, out.size()));
    std::size_t done = 0;
    while (done < total) {
        const std::uint64_t at = pos + done;
        const std::size_t offset = static_cast<std::size_t>(at % kBlockSize);
        const std::size_t n = std::min(total - done, kBlockSize - offset);
        std::memcpy(out.data() + done,
                    blocks_[static_cast<std::size_t>(at / kBlockSize)].get() + offset, n);
        done += n;
    }
    return total;
}

std::expected<std::size_t, std::string> DownloadBytes::read_at(
    std::uint64_t pos, std::span<std::uint8_t> out, const std::atomic<bool>& stopped) const {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (pos < size_) {
                return copy_out(pos, out);
            }
            // Bytes already held are returned even after a stop, and the end of a finished
            // download outranks the stop.
            if (complete()) {
                return 0;
            }
            if (stopped.load(std::memory_order_acquire)) {
                return std::unexpected(std::string("Stopped"));
            }
        }
        // Sleeps outside the lock's scope so that `append` can run meanwhile.
        std::this_thread::sleep_for(kWaitStep);
    }
}

}  // namespace velutone::ondemand
