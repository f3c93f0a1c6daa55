// `DownloadBuffer`: the seekable reader over a growing download that the decode thread hands to
// the container reader as its byte source.
//
// read     copies what lies at the read position, waiting in 10 ms steps while the download
//          runs; 0 at the end of a complete download; the error "Stopped" when the session's
//          `stopped` is set while it waits (see DownloadBytes::read_at).
// seek     from the start to o; from the end of what has arrived so far plus o; from the current
//          position plus o; a result that is not positive gives 0. Never fails.
// length   the number of bytes once the download is complete; unknown before.
// seekable always.
//
// Used by the one decode thread that owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/byte_source.hpp"
#include "ondemand/download_bytes.hpp"

namespace velutone::ondemand {

class DownloadBuffer final : public audio::ByteSource {
  public:
    // `stopped` is the session's stop flag (it interrupts a waiting read).
    DownloadBuffer(std::shared_ptr<const DownloadBytes> data,
                   std::shared_ptr<const std::atomic<bool>> stopped)
        : data_(std::move(data)), stopped_(std::move(stopped)) {}

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;
    std::expected<std::uint64_t, std::string> seek(audio::SeekFrom whence,
                                                   std::int64_t offset) override;
    bool is_seekable() const override { return true; }
    std::optional<std::uint64_t> byte_len() const override { return data_->final_size(); }

    std::uint64_t pos() const { return pos_; }

  private:
    std::shared_ptr<const DownloadBytes> data_;
    std::shared_ptr<const std::atomic<bool>> stopped_;
    std::uint64_t pos_ = 0;
};

}  // namespace velutone::ondemand
