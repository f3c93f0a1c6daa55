#include "support/station.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace velutone::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void must(const std::string& command) {
    const auto r = run_command(command);
    if (r.exit_code != 0)
        throw std::runtime_error(command + " failed:\n" + r.output);
}

// The station's audio, made once per build tree (parallel test processes race harmlessly: each
// makes its own copy and renames it into place).
fs::path station_audio() {
    const fs::path dir = fs::path(VELUTONE_BINARY_DIR) / "test-cache" / "station-audio-v1";
    if (fs::exists(dir / "complete"))
        return dir;
    TempDir work;
    const fs::path w = work.path();
    // Four chords of two seconds, each over the pedal A3, plucked so that they decay like an
    // instrument; the pedal stays the strongest component throughout.
    const char* chords[] = {"261.63 329.63 440", "174.61 261.63 349.23", "261.63 329.63 392",
                            "196 246.94 293.66"};
    std::string list;
    for (int i = 0; i < 4; ++i) {
        std::string notes = chords[i], tones;
        for (std::size_t at = 0; at != std::string::npos;) {
            const auto next = notes.find(' ', at);
            tones += " pluck " + notes.substr(at, next - at);
            at = next == std::string::npos ? next : next + 1;
        }
        const std::string file = (w / ("chord" + std::to_string(i) + ".wav")).string();
        must("sox -r 44100 -c 4 -n -c 2 " + file + " synth 2 sine 220" + tones +
             " remix 1v0.42,2v0.2,3v0.12 1v0.42,3v0.2,4v0.12 fade 0.01 2 0.05");
        list += " " + file;
    }
    const std::string bar = (w / "bar.wav").string();
    must("sox" + list + " " + bar);
    const std::string song = (w / "song.wav").string();
    must("sox " + bar + " " + bar + " " + bar + " " + bar + " " + song);  // 32 s
    const std::string ff = "ffmpeg -nostdin -loglevel error -y -i " + song;
    must(ff + " -c:a libvorbis -q:a 6 " + (w / "vorbis.ogg").string());
    must(ff + " -ar 48000 -c:a libopus -b:a 160k -f ogg " + (w / "opus.ogg").string());
    must(ff + " -ac 1 -c:a libvorbis -q:a 6 " + (w / "mono.ogg").string());
    fs::create_directories(dir.parent_path());
    const fs::path staged = dir.string() + ".tmp" + std::to_string(::getpid());
    fs::create_directories(staged);
    for (const char* name : {"vorbis.ogg", "opus.ogg", "mono.ogg"})
        fs::copy_file(w / name, staged / name);
    std::error_code ec;
    fs::rename(staged, dir, ec);  // another process may have won; then ours is dropped
    if (ec)
        fs::remove_all(staged, ec);
    std::ofstream(dir / "complete").put('\n');
    return dir;
}

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string fresh_password() {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::string p;
    for (int i = 0; i < 9; ++i)
        p += static_cast<char>('a' + gen() % 26);
    for (int i = 0; i < 4; ++i)
        p += static_cast<char>('0' + gen() % 10);
    return p;
}

void make_certificates(const fs::path& d, const std::string& names) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    must("openssl req -x509 " + ec + "-keyout " + (d / "ca.key").string() + " -out " +
         (d / "ca.pem").string() + " -days 2 -subj '/CN=Velutone Test CA'");
    must("openssl req " + ec + "-keyout " + (d / "server.key").string() + " -out " +
         (d / "server.csr").string() + " -subj '/CN=127.0.0.1'");
    std::ofstream(d / "ext.cnf") << "subjectAltName=" << names
                                 << "\n"
                                    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    must("openssl x509 -req -in " + (d / "server.csr").string() + " -CA " +
         (d / "ca.pem").string() + " -CAkey " + (d / "ca.key").string() +
         " -CAcreateserial -days 2 -out " + (d / "server.pem").string() + " -extfile " +
         (d / "ext.cnf").string());
}

}  // namespace

LoopbackStation::LoopbackStation(Options options) : password_(fresh_password()) {
    const fs::path d = dir_.path();
    make_certificates(d, options.names);
    ca_file_ = (d / "ca.pem").string();
    const fs::path audio = station_audio();
    const std::string seconds = std::to_string(kStationAudioSeconds);

    std::vector<std::string> args = {
        fs::path(VELUTONE_BINARY_DIR) / "tests" / "fixtures" / "velutone_station",
        "--cert",
        (d / "server.pem").string(),
        "--key",
        (d / "server.key").string(),
        "--password",
        password_,
        "--song-seconds",
        std::to_string(options.song_seconds)};
    for (const char* name : {"vorbis", "opus", "mono"})
        args.insert(args.end(), {"--audio", std::string(name) + "=" +
                                                (audio / (std::string(name) + ".ogg")).string() +
                                                ":" + seconds});

    std::vector<char*> argv;  // made before fork: the child only calls what is safe after it
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a station that died must fail the test, not kill it
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    control_fd_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
    if (!wait_for("PORT ", 10s))
        throw std::runtime_error("the station did not start:\n" + log());
    const std::string text = log();
    port_ = static_cast<std::uint16_t>(std::stoul(text.substr(text.find("PORT ") + 5)));
}

LoopbackStation::~LoopbackStation() {
    ::close(control_fd_);  // the station ends when its standard input ends
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
}

void LoopbackStation::read_output(int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        log_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

void LoopbackStation::control(const std::string& line) {
    const int before = count("[station] done " + line + "\n");
    const std::string text = line + "\n";
    if (::write(control_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("station control");
    if (!wait_for("[station] done " + line + "\n", 5s, before + 1))
        throw std::runtime_error("station did not run: " + line);
}

int LoopbackStation::count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    return occurrences(log_, needle);
}

bool LoopbackStation::wait_for(const std::string& needle, std::chrono::milliseconds timeout,
                               int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return occurrences(log_, needle) >= n; });
}

std::string LoopbackStation::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

}  // namespace velutone::test
