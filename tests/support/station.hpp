// The loopback station (tests/fixtures/station) as a child process of a test.
//
// The constructor makes a CA and a server certificate for 127.0.0.1 in a private folder, starts
// velutone_station on a free port and waits until it accepts connections; the destructor ends it
// (closing its standard input, which it exits on) and removes the folder. Clients trust
// `ca_bundle()`.
//
// `control` sends one control line and waits until the station has carried it out. The station's
// log lines are collected as they arrive; `wait_for` waits for one. All of it is thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace velutone::test {

// A CA and a server certificate signed by it, made with the openssl tool; `names` is the
// certificate's subjectAltName.
struct TestCertificates {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::string& names = "IP:127.0.0.1");

class StationProcess {
  public:
    struct Options {
        std::string password = "loopback-password";
        std::vector<std::string> audio;  // NAME=FILE:SECONDS, as velutone_station takes them
        double song_seconds = 0;
        std::string names = "IP:127.0.0.1";  // subjectAltName of the server certificate
    };

    StationProcess() : StationProcess(Options{}) {}
    explicit StationProcess(Options options);
    ~StationProcess();
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const;  // "https://127.0.0.1:PORT"
    std::string ca_bundle() const { return certs_.ca_cert.string(); }
    const TempDir& dir() const { return dir_; }

    // Sends `line` and waits (up to 10 s) for the station's "[station] done LINE".
    void control(const std::string& line);

    // Waits until a log line after the first `from` lines contains `needle`; answers its index,
    // or -1 after `timeout`.
    long wait_for(std::string_view needle, std::chrono::milliseconds timeout, std::size_t from = 0);
    std::vector<std::string> lines() const;

  private:
    void read_output(int fd);

    TempDir dir_;
    TestCertificates certs_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace velutone::test
