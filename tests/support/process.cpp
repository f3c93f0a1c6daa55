/*
 * POSIX helpers for the tests. run_command reads a shell command's output through popen.
 * BackgroundProcess forks and execs a child and keeps its exit code once reaped. TempDir creates a
 * directory with mkdtemp. CapturedFd redirects a descriptor into a temporary file with dup2 and
 * restores the saved copy on the first `text()`.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace velutone::test {

CommandResult run_command(const std::string& command) {
    CommandResult result;
    // Redirecting stderr into stdout collects both in `output`.
    const std::string full = command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    // If popen fails, the result keeps exit_code -1 and empty output.
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        result.output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    // A child ended by a signal reports -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env) {
    // An empty argv leaves `pid_` at -1, so `started()` is false and `stop` answers -1.
    if (argv.empty())
        return;
    // putenv keeps a pointer into each string, so the child works on its own copies, which live
    // until exec.
    std::vector<std::string> env_copy = env;
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (auto& entry : env_copy)
            ::putenv(entry.data());
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0 && !exit_code_)
        stop();
}

// Polls with WNOHANG every 10 ms. The exit code is cached, so later calls answer it without
// calling waitpid on a child already reaped.
std::optional<int> BackgroundProcess::wait_for(int timeout_ms) {
    if (exit_code_)
        return exit_code_;
    if (pid_ <= 0)
        return std::nullopt;
    for (int waited = 0;; waited += 10) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exit_code_;
        }
        // A waitpid error counts as an ended child with code -1.
        if (r < 0) {
            exit_code_ = -1;
            return exit_code_;
        }
        if (waited >= timeout_ms)
            return std::nullopt;
        ::usleep(10'000);
    }
}

int BackgroundProcess::stop(int signal) {
    if (pid_ <= 0)
        return -1;
    if (exit_code_)
        return *exit_code_;
    ::kill(pid_, signal);
    // If the child outlasts 3 s after the first signal, SIGKILL follows with another 3 s wait.
    if (auto code = wait_for(3000))
        return *code;
    ::kill(pid_, SIGKILL);
    return wait_for(3000).value_or(-1);
}

void BackgroundProcess::signal(int signal) {
    if (pid_ > 0 && !exit_code_)
        ::kill(pid_, signal);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velutone-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

CapturedFd::CapturedFd(int fd) : fd_(fd) {
    // Flushing first sends output buffered before construction to the original destination, not
    // into the capture.
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "velutone-capture-XXXXXX").string();
    const int file = ::mkstemp(tmpl.data());
    if (file < 0)
        std::abort();
    file_ = tmpl;
    // Keeps a duplicate of the original descriptor so that `text()` can restore it.
    saved_ = ::dup(fd_);
    ::dup2(file, fd_);
    ::close(file);
}

CapturedFd::~CapturedFd() {
    // Restores the descriptor if `text()` was never called, before the file is removed.
    text();
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

std::string CapturedFd::so_far() const {
    if (restored_)
        return text_;
    // Reads the file while the descriptor still points at it.
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string CapturedFd::text() {
    if (restored_)
        return text_;
    // Flushing before the restore puts buffered output into the file rather than the original
    // destination.
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    ::dup2(saved_, fd_);
    ::close(saved_);
    restored_ = true;
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    text_ = ss.str();
    return text_;
}

}  // namespace velutone::test
