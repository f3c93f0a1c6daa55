// Small process and file helpers for the tests.
#pragma once

#include <filesystem>
#include <string>

namespace velutone::test {

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs `command` through /bin/sh and collects its output.
CommandResult run_command(const std::string& command);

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

private:
    int fd_;
    int saved_ = -1;
    std::filesystem::path file_;
    bool restored_ = false;
    std::string text_;
};

}  // namespace velutone::test
