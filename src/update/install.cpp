/*
 * Replaces a file through a temporary sibling. The target is resolved and checked, and a unique
 * hidden file is created beside it. That file is written, given the target's mode bits, synced,
 * closed and renamed over the target, and then the folder is synced. UniqueFd and TempFile tie the
 * descriptor and the temporary name to scope, so every early return closes the descriptor and,
 * before the rename, unlinks the temporary file.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velutone::update {
namespace {

namespace fs = std::filesystem;

class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports close(2)'s result (0 or -1 with errno).
    int reset() {
        // A negative descriptor means nothing is open, so a second reset, or the destructor after
        // a reset, closes nothing.
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// Removes the file at `path` on destruction unless it has been kept.
class TempFile {
  public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    ~TempFile() {
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

  private:
    fs::path path_;
    bool kept_ = false;
};

bool write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        // A write interrupted by a signal is retried, and a short write loops on the rest of the
        // span.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A zero-byte write would otherwise loop forever; EIO gives the caller's message a
                // reason.
                errno = EIO;
            }
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const fs::path& target,
                                                         std::span<const std::uint8_t> contents) {
    auto fail = [&](std::string_view what, int error) {
        return std::unexpected(fmt::format("cannot install the update to {}: {}: {}",
                                           target.string(), what, std::strerror(error)));
    };
    std::error_code ec;
    // Resolves symbolic links and requires the target to exist, so the rename replaces the file
    // the link names.
    const fs::path real = fs::canonical(target, ec);
    if (ec) {
        return fail("the installed file cannot be found", ec.value());
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
        return fail("the installed file cannot be read", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("the installed file is not a regular file", EINVAL);
    }

    std::string name = (real.parent_path() / ("." + real.filename().string() + ".update-XXXXXX"));
    // mkostemp rewrites the trailing XXXXXX in place, so it needs a mutable, NUL-terminated copy.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    UniqueFd fd(::mkostemp(buffer.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return fail("cannot create the new file beside it", errno);
    }
    // Built from the rewritten buffer, so it names the file actually created; declared after fd,
    // it unlinks before fd closes on an early return.
    TempFile temp(buffer.data());
    if (!write_all(fd.get(), contents)) {
        return fail("cannot write the new file", errno);
    }
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) {
        return fail("cannot set the new file's permissions", errno);
    }
    if (::fsync(fd.get()) != 0) {
        return fail("cannot flush the new file", errno);
    }
    if (fd.reset() != 0) {
        return fail("cannot close the new file", errno);
    }
    if (::rename(temp.path().c_str(), real.c_str()) != 0) {
        return fail("cannot move the new file into place", errno);
    }
    // After the rename the temporary name no longer exists, so the destructor must not unlink it.
    temp.keep();
    // The new file is in place; flushing the folder makes the rename itself durable.
    UniqueFd dir(::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return fail("the new version is in place, but its folder cannot be flushed", errno);
    }
    return {};
}

}  // namespace velutone::update
