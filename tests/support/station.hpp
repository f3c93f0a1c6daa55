// The loopback station (tests/fixtures/station) as the tests use it.
//
// `LoopbackStation` makes a CA and a server certificate for 127.0.0.1 with the openssl tool,
// picks a fresh stream password, starts the station on a free port and stops it again (by its
// process id) on destruction. `control` sends one control line and waits until the station has
// acted on it; `wait_for` waits for a line in the station's log (see live.cpp for both).
//
// The audio it serves is made once per build tree with sox and ffmpeg (chords over a pedal tone
// on A3 = 220 Hz, 32 s): "vorbis" (44.1 kHz stereo Ogg Vorbis), "opus" (48 kHz stereo Ogg Opus)
// and "mono" (44.1 kHz mono Ogg Vorbis).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace velutone::test {

inline constexpr double kStationAudioSeconds = 32.0;
inline constexpr double kStationPedalHz = 220.0;

class LoopbackStation {
  public:
    struct Options {
        double song_seconds = 0;  // > 0: the song changes on its own this often
        std::string names = "IP:127.0.0.1,DNS:localhost";  // subjectAltName of the certificate
    };

    LoopbackStation() : LoopbackStation(Options{}) {}
    explicit LoopbackStation(Options options);
    ~LoopbackStation();
    LoopbackStation(const LoopbackStation&) = delete;
    LoopbackStation& operator=(const LoopbackStation&) = delete;

    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& ca_file() const { return ca_file_; }
    const std::string& password() const { return password_; }

    // Sends one control line and waits (up to 5 s) until the station has run it.
    void control(const std::string& line);
    // Waits until the log holds `needle` at least `count` times; false after `timeout`.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, int count = 1);
    int count(const std::string& needle) const;
    std::string log() const;

  private:
    void read_output(int fd);

    TempDir dir_;
    std::string ca_file_;
    std::string password_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int control_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
};

}  // namespace velutone::test
