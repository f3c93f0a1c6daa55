/*
 * Offers the page a single function, "restart", which asks the App to relaunch and answers only
 * with the error that call returns; it also prepares descriptors for that relaunch's exec.
 * close_range sets close-on-exec on every descriptor from 3 up in one call. If that call fails,
 * /proc/self/fd is walked and each listed number is marked, stopping at the first one that cannot
 * be.
 */
#include "host/process.hpp"

#include "host/app.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velutone::host::process {
namespace {

// Descriptors 0, 1 and 2 are standard input, output and error, which the exec is meant to pass on.
constexpr int kFirstAboveStderr = 3;

class ProcessControl final : public Plugin {
  public:
    std::string_view name() const override { return "process"; }
    std::expected<void, std::string> attach(App& app) override {
        app_ = &app;
        return {};
    }
    bool call(std::string_view function, nlohmann::json, PluginCall call) override {
        if (function != "restart")
            return false;
        call.respond(std::unexpected(app_->restart()));
        return true;
    }

  private:
    App* app_ = nullptr;  // borrowed: the application outlives its plugins
};

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// false with errno set when `fd` is open and could not be marked.
bool mark_close_on_exec(int fd) {
    // The flags are read first so that setting FD_CLOEXEC keeps any other descriptor flag, and an
    // already marked descriptor costs no second call.
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0)
        return errno == EBADF;  // closed meanwhile: nothing left to hand on
    return (flags & FD_CLOEXEC) != 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

std::unexpected<std::string> failure(std::string_view what) {
    return std::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

std::shared_ptr<Plugin> init() {
    return std::make_shared<ProcessControl>();
}

std::expected<void, std::string> close_on_exec_above_stderr() {
    if (close_range(kFirstAboveStderr, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return {};
    return close_on_exec_listed_above_stderr();  // a kernel before 5.11
}

std::expected<void, std::string> close_on_exec_listed_above_stderr() {
    const std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
    if (!dir)
        return failure("cannot list the open descriptors");
    // The stream's own descriptor appears in the listing; it is skipped because closedir releases
    // it when `dir` leaves scope.
    const int listing = dirfd(dir.get());
    for (;;) {
        // readdir returns null both at the end and on error, and only a cleared errno tells the
        // two apart.
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return failure("cannot list the open descriptors");
            return {};
        }
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < kFirstAboveStderr || fd == listing)
            continue;  // ".", "..", standard input, output and error, the listing itself
        if (!mark_close_on_exec(static_cast<int>(fd)))
            return failure(fmt::format("cannot mark descriptor {} close-on-exec", fd));
    }
}

}  // namespace velutone::host::process
