#include "support/sink_recorder.hpp"

#include <chrono>
#include <thread>

namespace velutone::test {

bool pulse_available() {
    return run_command("pactl info >/dev/null").exit_code == 0;
}

std::string pulse_default_sink() {
    auto result = run_command("pactl get-default-sink");
    if (result.exit_code != 0)
        return {};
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

std::optional<WavAudio> SinkRecorder::stop() {
    parec_.stop(2);  // SIGINT: parec finishes the file
    auto wav = read_wav(file_.string());
    if (wav)
        header_bytes_ = bytes_so_far() - wav->samples.size() * sizeof(float);
    return wav;
}

std::int64_t SinkRecorder::frame_of(std::uintmax_t bytes) const {
    return (static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(header_bytes_)) /
           static_cast<std::int64_t>(2 * sizeof(float));
}

}  // namespace velutone::test
