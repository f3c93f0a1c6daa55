// The live stream's byte ring: the HTTP thread pushes the body into it, the decode thread reads
// it as a byte source that cannot seek and has no known length.
//
// `StreamReader` is a cheap shared handle (copies share one buffer; the buffer is freed with the
// last copy). The buffer holds at most 52,428,800 bytes, allocated once; a push that would exceed
// that drops the oldest bytes so that exactly the capacity remains (a single push larger than the
// capacity keeps its newest bytes). Every operation holds the buffer's mutex only for its own
// step.
//
// Threads: any. Typically one pusher (the HTTP thread), one reader (the decode thread) and the
// buffering wait of `play_stream` asking `has_initial_buffer`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/byte_source.hpp"

namespace velutone::stream {

inline constexpr std::size_t kRingCapacity = 52'428'800;  // 50 MiB
inline constexpr std::size_t kInitialBuffer = 262'144;    // 256 KiB
inline constexpr std::chrono::milliseconds kReadPoll{10};
inline constexpr const char kSeekUnsupported[] = "Seeking not supported for live streams";
// The end of the response body.
inline constexpr const char kStreamEnded[] = "Stream ended";

class StreamReader {
  public:
    // An empty buffer, not ended.
    StreamReader();

    // Appends `bytes`, dropping the oldest bytes beyond the capacity.
    void push_data(std::span<const std::byte> bytes);
    // No more data will come: a read of the empty buffer answers 0 from now on. `why` says in
    // the page's words why the data ended (kind of the end, not a log line): kStreamEnded for
    // the end of the body, the error for any other end. Every caller names it.
    void mark_ended(std::string why);
    // Why the data ended, as given to `mark_ended`; empty while not ended.
    std::string end_reason() const;

    std::size_t buffer_size() const;
    // At least 262,144 bytes are buffered.
    bool has_initial_buffer() const;

    // Waits while the buffer is empty and not ended (checking at least every 10 ms, without
    // holding the mutex), then moves up to `out.size()` bytes out and answers the count; 0 means
    // the end (empty and ended). Blocks the calling thread: decode thread only.
    std::size_t read(std::span<std::byte> out);

  private:
    struct Buffer;
    std::shared_ptr<Buffer> buffer_;
};

// The ring as the container reader's byte source: reads as `StreamReader::read`; cannot seek
// (every seek fails with kSeekUnsupported); no known length.
class RingSource final : public audio::ByteSource {
  public:
    explicit RingSource(StreamReader ring) : ring_(std::move(ring)) {}

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;
    std::expected<std::uint64_t, std::string> seek(audio::SeekFrom whence,
                                                   std::int64_t offset) override;
    bool is_seekable() const override { return false; }
    std::optional<std::uint64_t> byte_len() const override { return std::nullopt; }

  private:
    StreamReader ring_;
};

}  // namespace velutone::stream
