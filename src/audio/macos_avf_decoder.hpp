// AVFDecoder: the system asset reader (platform/avf_bridge.hpp) for m4a and aac files, as an
// owned object. Delivers the first audio track as interleaved 32-bit floats (full scale ±1) at
// the file's own rate and channel count, chunk by chunk; it cannot seek.
//
// Used by one thread at a time (a command, an analysis job or a decode thread); may be moved
// between threads. Dropping it closes the reader (cancelling it when not at the end).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct AvfHandle;

namespace velutone::audio {

class AVFDecoder {
  public:
    // Opens `path`. Errors: "Path is not valid UTF-8"; "[AVF] CString error: nul byte found in
    // provided data at position: {}" for a path holding a NUL byte; "[AVF] Failed to open {:?}"
    // with the quoted path when the reader refuses the file (the reason is in the system log);
    // the refusal of check_source_format (format_bounds.hpp) when the file states a rate or
    // channel count the chains cannot serve (the reader is closed again).
    static std::expected<AVFDecoder, std::string> open(const std::filesystem::path& path);

    ~AVFDecoder();
    AVFDecoder(AVFDecoder&& other) noexcept;
    AVFDecoder& operator=(AVFDecoder&& other) noexcept;
    AVFDecoder(const AVFDecoder&) = delete;
    AVFDecoder& operator=(const AVFDecoder&) = delete;

    // The next chunk, or nothing at the end of the file or after a read failure (not told
    // apart). Once it has yielded nothing it never asks the reader again.
    std::optional<std::vector<float>> read_chunk();

    std::optional<std::uint64_t> duration_ms;  // absent when the reader reported 0
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool finished = false;

  private:
    explicit AVFDecoder(AvfHandle* handle) : handle_(handle) {}
    AvfHandle* handle_;  // owned; closed exactly once, by the destructor
};

}  // namespace velutone::audio
