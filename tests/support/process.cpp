#include "support/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/wait.h>

namespace velutone::test {

CommandResult run_command(const std::string& command) {
    CommandResult result;
    const std::string full = command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velutone-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

CapturedFd::CapturedFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    std::string tmpl = (std::filesystem::temp_directory_path() / "velutone-capture-XXXXXX").string();
    const int file = ::mkstemp(tmpl.data());
    if (file < 0) std::abort();
    file_ = tmpl;
    saved_ = ::dup(fd_);
    ::dup2(file, fd_);
    ::close(file);
}

CapturedFd::~CapturedFd() {
    text();
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

std::string CapturedFd::text() {
    if (restored_) return text_;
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
