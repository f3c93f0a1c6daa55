// Byte sources: what the container reader pulls the encoded bytes from.
//
// A `ByteSource` is driven by the one thread that owns the reader built over it (a decode thread
// or a command); implementations need no locking of their own unless they share state with other
// threads (a download buffer, a stream ring). Errors are message strings; they reach the reader's
// callers unchanged (for example as the text of a packet error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velutone::audio {

enum class SeekFrom { Start, Current, End };

class ByteSource {
  public:
    virtual ~ByteSource() = default;

    // Copies up to `buffer.size()` bytes into `buffer`; answers the count, 0 only at the end of
    // the data. May block (a growing buffer waits for more bytes).
    virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;

    // Moves the read position; answers the new position from the start.
    virtual std::expected<std::uint64_t, std::string> seek(SeekFrom whence,
                                                           std::int64_t offset) = 0;

    // Whether `seek` can work at all. Asked once, when the reader is built.
    virtual bool is_seekable() const = 0;

    // Total length in bytes, when known (it may become known later, e.g. after a download).
    virtual std::optional<std::uint64_t> byte_len() const = 0;
};

// A local file, read with plain POSIX calls. Seekable; its length is the file's size.
class FileSource final : public ByteSource {
  public:
    // Opens `path` for reading. The error is the system's description ("No such file or
    // directory"); a path holding a NUL byte names no file and gets that description too.
    static std::expected<std::unique_ptr<FileSource>, std::string> open(
        const std::filesystem::path& path);

    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;
    std::expected<std::uint64_t, std::string> seek(SeekFrom whence, std::int64_t offset) override;
    bool is_seekable() const override { return true; }
    std::optional<std::uint64_t> byte_len() const override;

  private:
    explicit FileSource(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace velutone::audio
