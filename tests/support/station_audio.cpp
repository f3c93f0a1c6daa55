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

// The station's audio, made once per build tree (parallel test processes race harmlessly: each
// makes its own copy and renames it into place).
fs::path station_audio() {
    const fs::path dir = fs::path(VELUTONE_BINARY_DIR) / "test-cache" / "station-audio-v2";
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
    const std::string all_chords = (w / "chords.wav").string();
    must("sox " + bar + " " + bar + " " + bar + " " + bar + " " + all_chords);  // 32 s
    // A soft noise layer, like brushes, keeps the encoders busy: the streams come out at about
    // 400 to 500 kbit/s, so 256 KiB stand for a few seconds of sound rather than half a minute.
    const std::string brushes = (w / "brushes.wav").string();
    must("sox -n -r 44100 -c 2 " + brushes + " synth 32 pinknoise vol 0.03");
    const std::string song = (w / "song.wav").string();
    must("sox -m " + all_chords + " " + brushes + " " + song);
    const std::string ff = "ffmpeg -nostdin -loglevel error -y -i " + song;
    must(ff + " -c:a libvorbis -q:a 10 " + (w / "vorbis.ogg").string());
    must(ff + " -ar 48000 -c:a libopus -b:a 510k -vbr off -f ogg " + (w / "opus.ogg").string());
    must(ff + " -ac 1 -c:a libvorbis -q:a 10 " + (w / "mono.ogg").string());
    fs::create_directories(dir.parent_path());
    const fs::path staged = dir.string() + ".tmp" + std::to_string(::getpid());
    fs::create_directories(staged);
    for (const char* name : {"vorbis.ogg", "opus.ogg", "mono.ogg"})
        fs::copy_file(w / name, staged / name);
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
