/*
 * Implements `DownloadBuffer`'s reads and seeks over the shared `DownloadBytes`. Its only state is
 * the read position `pos_`: reads advance it and wait inside `read_at`, while seeks only set it.
 */
#include "ondemand/download_buffer.hpp"

#include <limits>

namespace velutone::ondemand {

namespace {

// Clamps base + offset to the range 0 to 2^64 - 1: base 10 with offset -25 gives 0.
std::uint64_t offset_from(std::uint64_t base, std::int64_t offset) {
    // Computed in 128 bits so that no offset can wrap around.
    const __int128 at = static_cast<__int128>(base) + offset;
    if (at <= 0) {
        return 0;
    }
    constexpr __int128 kMax = std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(at > kMax ? kMax : at);
}

}  // namespace

std::expected<std::size_t, std::string> DownloadBuffer::read(std::span<std::uint8_t> buffer) {
    // `pos_` moves only on success; an error or an end-of-data 0 leaves it unchanged.
    auto n = data_->read_at(pos_, buffer, *stopped_);
    if (n) {
        pos_ += *n;
    }
    return n;
}

std::expected<std::uint64_t, std::string> DownloadBuffer::seek(audio::SeekFrom whence,
                                                               std::int64_t offset) {
    switch (whence) {
        case audio::SeekFrom::Start:
            // A negative offset clamps to 0: -5 gives position 0.
            pos_ = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
            break;
        case audio::SeekFrom::End:
            // While the download runs, End is the size so far, not the track's length.
            pos_ = offset_from(data_->size(), offset);
            break;
        case audio::SeekFrom::Current:
            pos_ = offset_from(pos_, offset);
            break;
    }
    return pos_;
}

}  // namespace velutone::ondemand
