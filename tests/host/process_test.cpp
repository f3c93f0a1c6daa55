// The relaunch's descriptor marking: every descriptor above standard error, however it was
// opened, ends up close-on-exec and stays usable; standard input, output and error are left as
// they were. Both ways are run: close_range's flag (this kernel's) and the listing of
// /proc/self/fd that older kernels get.
#include "host/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <string>

namespace velutone::host::process {
namespace {

bool close_on_exec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

struct Way {
    const char* name;
    std::expected<void, std::string> (*mark)();
};

TEST(RelaunchDescriptors, AboveStandardErrorAllBecomeCloseOnExecAndStayUsable) {
    const Way ways[] = {
        {"close_range or the listing", close_on_exec_above_stderr},
        {"the listing", close_on_exec_listed_above_stderr},
    };
    for (const auto& way : ways) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const int sock = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        const int high = dup2(ends[1], 700);
        ASSERT_EQ(high, 700);
        const std::array opened{ends[0], ends[1], sock, high};
        for (const int fd : opened)
            ASSERT_FALSE(close_on_exec(fd)) << fd;
        std::array<int, 3> standard{};
        for (int fd = 0; fd < 3; ++fd)
            standard[fd] = fcntl(fd, F_GETFD);

        const auto marked = way.mark();
        ASSERT_TRUE(marked) << way.name << ": " << marked.error();

        for (const int fd : opened)
            EXPECT_TRUE(close_on_exec(fd)) << way.name << ": descriptor " << fd;
        for (int fd = 0; fd < 3; ++fd)
            EXPECT_EQ(fcntl(fd, F_GETFD), standard[fd]) << way.name << ": descriptor " << fd;
        ASSERT_EQ(write(high, "x", 1), 1) << way.name;
        char got = 0;
        ASSERT_EQ(read(ends[0], &got, 1), 1) << way.name;
        EXPECT_EQ(got, 'x') << way.name;
        for (const int fd : opened)
            close(fd);
    }
}

}  // namespace
}  // namespace velutone::host::process
