// A TCP listener on a loopback address (127.0.0.1 unless told) that only notices whether anything
// connected to it: for tests that show that some input makes the program open no connection.
#pragma once

#include <chrono>
#include <cstdint>

namespace velutone::test {

class LoopbackListener {
  public:
    // Listens on a free port of `address`, an IPv4 address in 127.0.0.0/8.
    explicit LoopbackListener(const char* address = "127.0.0.1");
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }

    // Whether a connection arrived (or arrives within `wait`); each one is accepted and closed.
    bool connected(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace velutone::test
