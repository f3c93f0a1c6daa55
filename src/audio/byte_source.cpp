/*
 * Implements FileSource over a raw descriptor. open checks the path and refuses directories, and
 * read retries after interrupts. seek maps SeekFrom onto lseek, and byte_len asks fstat on each
 * call, so a growing file reports its current size. Only the destructor closes the descriptor.
 */
#include "audio/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velutone::audio {

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(
    const std::filesystem::path& path) {
    // The system call would stop at the NUL and open another file.
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(errno_text(ENOENT));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    struct stat st {};
    // A failing fstat is not treated as an error here; only a confirmed directory is refused.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(errno_text(EISDIR));
    }
    return std::unique_ptr<FileSource>(new FileSource(fd));
}

FileSource::~FileSource() {
    ::close(fd_);
}

std::expected<std::size_t, std::string> FileSource::read(std::span<std::uint8_t> buffer) {
    // Retries only on EINTR, so a signal during a blocking read never surfaces as an error; a
    // short count is answered as it is.
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(errno_text(errno));
    }
}

std::expected<std::uint64_t, std::string> FileSource::seek(SeekFrom whence, std::int64_t offset) {
    const int how = whence == SeekFrom::Start ? SEEK_SET
                    : whence == SeekFrom::End ? SEEK_END
                                              : SEEK_CUR;
    const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
    if (pos < 0)
        return std::unexpected(errno_text(errno));
    return static_cast<std::uint64_t>(pos);
}

std::optional<std::uint64_t> FileSource::byte_len() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace velutone::audio
