#include "support/station_audio.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "support/process.hpp"

namespace velutone::test {

namespace fs = std::filesystem;

namespace {

void must(const std::string& command) {
    const auto r = run_command(command);
    if (r.exit_code != 0)
        throw std::runtime_error(command + " failed:\n" + r.output);
}

// The station's audio, made once per build tree by the fixture's script (parallel test processes
// race harmlessly: each makes its own copy and renames it into place).
fs::path station_audio() {
    const fs::path dir = fs::path(VELUTONE_BINARY_DIR) / "test-cache" / "station-audio-v3";
    if (fs::exists(dir / "complete"))
        return dir;
    fs::create_directories(dir.parent_path());
    const fs::path staged = dir.string() + ".tmp" + std::to_string(::getpid());
    must(std::string(VELUTONE_SOURCE_DIR) + "/tests/fixtures/station/make-audio.sh " +
         staged.string());
    std::ofstream(staged / "complete").put('\n');
    std::error_code ec;
    fs::rename(staged, dir, ec);  // another process may have won; then ours is dropped
    if (ec)
        fs::remove_all(staged, ec);
    return dir;
}

}  // namespace

std::string fresh_stream_password() {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::string p;
    for (int i = 0; i < 9; ++i)
        p += static_cast<char>('a' + gen() % 26);
    for (int i = 0; i < 4; ++i)
        p += static_cast<char>('0' + gen() % 10);
    return p;
}

StationProcess::Options live_station_options() {
    StationProcess::Options options;
    options.password = fresh_stream_password();
    const fs::path audio = station_audio();
    for (const char* name : {"vorbis", "opus", "mono"}) {
        options.audio.push_back(std::string(name) + "=" +
                                (audio / (std::string(name) + ".ogg")).string() + ":" +
                                std::to_string(kStationAudioSeconds));
    }
    return options;
}

}  // namespace velutone::test
