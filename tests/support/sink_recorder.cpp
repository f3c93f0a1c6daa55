/*
 * Queries a PulseAudio server through pactl and records a sink's monitor with a parec child into a
 * WAV file that keeps growing while the test runs. The file's byte size acts as a timestamp.
 * `wait_for_sound` reports a byte offset, and once `stop` has read the finished file, `frame_of`
 * turns such offsets into frame indices.
 */
#include "support/sink_recorder.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace velutone::test {

bool pulse_available() {
    return run_command("pactl info >/dev/null").exit_code == 0;
}

std::string pulse_default_sink() {
    auto result = run_command("pactl get-default-sink");
    if (result.exit_code != 0)
        return {};
    // Strips the line ending pactl prints, so the bare sink name is returned.
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
        result.output.pop_back();
    return result.output;
}

SinkRecorder::SinkRecorder(const std::string& sink, unsigned rate, std::filesystem::path file)
    : file_(std::move(file)),
      parec_({"parec", "-d", sink + ".monitor", "--file-format=wav", "--format=float32le",
              "--rate=" + std::to_string(rate), "--channels=2", "--latency-msec=10",
              file_.string()}) {
    // Recording is under way once the file has grown past its header.
    for (int i = 0; i < 200 && bytes_so_far() < 4096; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::uintmax_t SinkRecorder::bytes_so_far() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    return ec ? 0 : size;
}

std::optional<std::uintmax_t> SinkRecorder::wait_for_sound(float level,
                                                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::ifstream in(file_, std::ios::binary);
    // The samples start after the "data" chunk's header; the chunks before it are whole.
    std::uintmax_t data = 0;
    // Walks the chunk headers from the end of the 12-byte RIFF header. If a header is not written
    // yet, the read fails and the same offset is retried after a pause.
    for (std::uintmax_t at = 12; data == 0 && std::chrono::steady_clock::now() < deadline;) {
        char chunk[8];
        in.clear();
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(chunk, 8)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::uint32_t size;
        std::memcpy(&size, chunk + 4, 4);
        if (std::memcmp(chunk, "data", 4) == 0)
            data = at + 8;
        at += 8 + size + (size & 1);
    }
    if (data == 0)
        return std::nullopt;
    std::vector<float> samples(4096);
    // Reads up to 4096 floats at a time from where the last read ended. Both channels are compared
    // alike, and the result is the byte offset of the first loud sample.
    for (std::uintmax_t at = data; std::chrono::steady_clock::now() < deadline;) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(samples.data()),
                static_cast<std::streamsize>(samples.size() * sizeof(float)));
        const auto got = static_cast<std::size_t>(in.gcount()) / sizeof(float);
        for (std::size_t i = 0; i < got; ++i)
            if (std::abs(samples[i]) > level)
                return at + i * sizeof(float);
        at += got * sizeof(float);
        if (got < samples.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::optional<WavAudio> SinkRecorder::stop() {
    parec_.stop(2);  // SIGINT: parec finishes the file
    auto wav = read_wav(file_.string());
    if (wav)
        header_bytes_ = bytes_so_far() - wav->samples.size() * sizeof(float);
    return wav;
}

std::int64_t SinkRecorder::frame_of(std::uintmax_t bytes) const {
    // Two float channels make 8 bytes per frame. With 80 header bytes, offset 880 is frame 100,
    // and offsets inside the header give negative frames.
    return (static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(header_bytes_)) /
           static_cast<std::int64_t>(2 * sizeof(float));
}

}  // namespace velutone::test
