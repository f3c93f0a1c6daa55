// Small process and file helpers for the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velutone::test {

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs `command` through /bin/sh and collects its output.
CommandResult run_command(const std::string& command);

// A child process started from an argument vector (no shell) and ended by `stop` or on
// destruction (SIGTERM, then SIGKILL after 3 s), waited for by its process id.
class BackgroundProcess {
  public:
    // `env` entries ("NAME=value") are added to the child's environment.
    explicit BackgroundProcess(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    bool started() const { return pid_ > 0; }
    // Sends `signal` and waits for the exit; answers the exit code (-1 when killed or gone).
    int stop(int signal = 15);
    // Sends `signal` without waiting for anything.
    void signal(int signal);
    // Waits up to `timeout_ms` for the child to end by itself; its exit code, or nullopt.
    std::optional<int> wait_for(int timeout_ms);

  private:
    int pid_ = -1;
    std::optional<int> exit_code_;
};

// Polls `holds` every 50 ms until it answers true or `timeout` has passed; its last answer.
template <typename Holds>
bool eventually(Holds holds, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (holds())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return holds();
}

// A fresh private directory, removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Captures what the code under test writes to standard output or standard error (file
// descriptors 1 or 2, so C and C++ streams alike) between construction and `text()`.
class CapturedFd {
  public:
    explicit CapturedFd(int fd);
    ~CapturedFd();
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;
    // Everything written so far; restores the descriptor on the first call.
    std::string text();
    // Everything written so far, still capturing (for lines written with one call each).
    std::string so_far() const;

  private:
    int fd_;
    int saved_ = -1;
    std::filesystem::path file_;
    bool restored_ = false;
    std::string text_;
};

}  // namespace velutone::test
