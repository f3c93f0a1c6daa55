/*
 * Opens a TCP listener on a 127.x.x.x address at a port the system picks, then lets a test drain
 * incoming connections without ever reading from them.
 */
#include "support/tcp_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace velutone::test {

LoopbackListener::LoopbackListener(const char* address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        throw std::runtime_error(std::string("not a loopback address: ") + address);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port is still zero, so bind takes a free port, and getsockname writes the chosen one
    // back into addr.
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("cannot listen on ") + address);
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool LoopbackListener::connected(std::chrono::milliseconds wait) {
    bool any = false;
    pollfd p{fd_, POLLIN, 0};
    // Only the first poll waits `wait`; after a connection the timeout drops to 0, so already
    // queued connections are drained without further delay.
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0 && (p.revents & POLLIN) != 0) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn >= 0)
            ::close(conn);
        any = true;
        timeout = 0;
    }
    return any;
}

}  // namespace velutone::test
