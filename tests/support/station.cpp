/*
 * Runs the loopback station as a child process. Certificates come from the openssl tool. The
 * constructor forks and execs the station with pipes for stdin and stdout. A reader thread splits
 * stdout into lines under a mutex and wakes waiters on a condition variable, and `wait_for` and
 * `control` match against those lines.
 */
#include "support/station.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velutone::test {

namespace {

using namespace std::chrono_literals;

// A setup failure prints the command and its output, then aborts the whole test process instead of
// throwing.
void run_or_abort(const std::string& command) {
    const auto r = run_command(command);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "station setup failed: %s\n%s\n", command.c_str(), r.output.c_str());
        std::abort();
    }
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::string& names) {
    TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    // The extension file gives the server certificate its subjectAltName and marks it as not a CA.
    // The openssl chain then makes a self-signed CA and a P-256 server key, and signs the server's
    // request with that CA for one day.
    std::ofstream(dir / "server.ext")
        << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n";
    run_or_abort("cd '" + dir.string() +
                 "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-keyout ca.key -out ca.pem -days 1 -subj '/CN=Velutone Loopback CA' && "
                 "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
                 "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                 "-out server.pem -days 1 -extfile server.ext");
    return c;
}

StationProcess::StationProcess(Options options)
    : certs_(make_test_certificates(dir_.path(), options.names)) {
    std::vector<std::string> args = {
        std::string(VELUTONE_BINARY_DIR) + "/tests/fixtures/velutone_station",
        "--cert",
        certs_.server_cert.string(),
        "--key",
        certs_.server_key.string(),
        "--password",
        options.password};
    for (const auto& a : options.audio) {
        args.push_back("--audio");
        args.push_back(a);
    }
    if (options.song_seconds > 0) {
        args.push_back("--song-seconds");
        args.push_back(std::to_string(options.song_seconds));
    }
    int in[2];
    int out[2];
    // O_CLOEXEC keeps these pipe ends out of the station. The dup2 calls give the child copies
    // without that flag as its stdin and stdout.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        std::abort();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails; _Exit skips the atexit handlers and stdio buffers copied
        // from the parent.
        std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Because the child's ends are closed, the reader hits end of file once the station closes its
    // stdout. The write end of stdin stays open until the destructor.
    stdin_fd_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
    const long at = wait_for("PORT ", 10s);
    if (at < 0) {
        std::fprintf(stderr, "the loopback station did not start\n");
        std::abort();
    }
    // The matched line holds "PORT " and then the number; substr(5) drops those five characters.
    port_ = static_cast<std::uint16_t>(std::stoul(lines()[static_cast<std::size_t>(at)].substr(5)));
}

StationProcess::~StationProcess() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
    }
    if (pid_ > 0) {
        int status = 0;
        // Gives the station about 1 s (50 × 20 ms) to exit on its closed stdin before SIGKILL and
        // a blocking wait.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

std::string StationProcess::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void StationProcess::read_output(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // Output arrives in pieces. Text after the last newline waits in `pending` for the next
        // read, and each whole line is appended under the lock before waiters are woken.
        while ((nl = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
            }
            changed_.notify_all();
            pending.erase(0, nl + 1);
        }
    }
    ::close(fd);
}

void StationProcess::control(const std::string& line) {
    // Counting lines before writing means a "done" left by an earlier identical command is not
    // matched.
    const std::size_t from = lines().size();
    const std::string text = line + "\n";
    if (::write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::abort();
    }
    if (wait_for("[station] done " + line, 10s, from) < 0) {
        std::fprintf(stderr, "the loopback station did not carry out: %s\n", line.c_str());
        std::abort();
    }
}

long StationProcess::wait_for(std::string_view needle, std::chrono::milliseconds timeout,
                              std::size_t from) {
    std::unique_lock lock(mutex_);
    long found = -1;
    // The predicate rescans from `from` on every wakeup and once more at the deadline, so a line
    // that arrived before the call is found too.
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].find(needle) != std::string::npos) {
                found = static_cast<long>(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::string> StationProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

}  // namespace velutone::test
