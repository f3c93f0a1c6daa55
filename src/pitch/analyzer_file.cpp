// analyze_file: a window of a file, decoded with the audio module's reader and decoder and mixed
// down to mono for the detector.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "audio/decoder.hpp"
#include "audio/extension_hint.hpp"
#include "pitch/analyzer.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace velutone::pitch {

namespace {

// The window length: seconds x rate truncated toward zero; negative (and NaN) gives 0, an
// oversized product saturates.
std::uint64_t window_frames(double seconds, std::uint32_t sample_rate) {
    const double product = seconds * sample_rate;
    if (!(product >= 1.0))
        return 0;
    if (product >= 0x1.0p64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

// The decoder's probe messages in the analyser's words.
std::string probe_message(const std::string& error) {
    constexpr std::string_view probe = "Failed to probe format: ";
    constexpr std::string_view decoder = "Failed to create decoder: ";
    if (error.starts_with(probe))
        return "Probe error: " + error.substr(probe.size());
    if (error.starts_with(decoder))
        return "Decoder error: " + error.substr(decoder.size());
    if (error == "No audio track found")
        return "No track";
    return "Probe error: " + error;
}

// Collects the mono mix of decoded buffers after a lead-in of `skip` frames.
class MonoWindow {
  public:
    explicit MonoWindow(std::uint64_t skip) : skip_(skip) {}

    // Mixes every part of `buffer` in one of the four used sample formats; parts in any other
    // format are skipped and their frames not counted.
    void add(const audio::AudioBuffer& buffer) {
        for (const auto& part : buffer.parts())
            add_frame(*part);
    }

    std::size_t size() const { return samples_.size(); }
    const std::vector<float>& samples() const { return samples_; }

  private:
    template <typename T>
    void mix(const AVFrame& frame, float scale) {
        const auto channels = static_cast<std::size_t>(frame.ch_layout.nb_channels);
        const auto frames = static_cast<std::size_t>(std::max(frame.nb_samples, 0));
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format));
        auto sample = [&](std::size_t i, std::size_t k) {
            const T* data = reinterpret_cast<const T*>(frame.extended_data[planar ? k : 0]);
            return static_cast<float>(data[planar ? i : i * channels + k]);
        };
        for (std::size_t i = 0; i < frames; ++i) {
            if (++counter_ <= skip_)
                continue;
            float sum = 0.0f;
            for (std::size_t k = 0; k < channels; ++k)
                sum += sample(i, k) * scale;
            samples_.push_back(sum / static_cast<float>(channels));
        }
    }

    void add_frame(const AVFrame& frame) {
        if (frame.ch_layout.nb_channels <= 0)
            return;
        switch (static_cast<AVSampleFormat>(frame.format)) {
            case AV_SAMPLE_FMT_S16:
            case AV_SAMPLE_FMT_S16P:
                return mix<std::int16_t>(frame, 0x1.0p-15f);
            // FFmpeg delivers 24-bit audio as signed 32-bit with the value in the top 24 bits,
            // so 2^-31 on it is the 24-bit scale 2^-23 on the value.
            case AV_SAMPLE_FMT_S32:
            case AV_SAMPLE_FMT_S32P:
                return mix<std::int32_t>(frame, 0x1.0p-31f);
            case AV_SAMPLE_FMT_FLT:
            case AV_SAMPLE_FMT_FLTP:
                return mix<float>(frame, 1.0f);
            default:  // unsigned, signed 8-bit and 64-bit float: skipped
                return;
        }
    }

    std::uint64_t skip_;
    std::uint64_t counter_ = 0;
    std::vector<float> samples_;
};

}  // namespace

std::expected<KammertonResult, std::string> analyze_file(const std::filesystem::path& path,
                                                         double seconds) {
    auto file = audio::FileSource::open(path);
    if (!file)
        return std::unexpected("Cannot open file: " + file.error());
    audio::MediaSourceStream stream(std::move(*file), audio::kReadAheadBytes);
    auto probe = audio::probe_and_open(std::move(stream), audio::extension_hint_as_written(path));
    if (!probe)
        return std::unexpected(probe_message(probe.error()));

    const std::uint64_t length = window_frames(seconds, probe->sample_rate);
    const std::uint64_t frames = probe->n_frames.value_or(0);
    MonoWindow window(frames > length ? (frames - length) / 2 : 0);
    while (length > 0 && window.size() < length) {
        auto packet = probe->format.next_packet();
        if (!packet || !*packet)
            break;  // the end of the stream or a read error ends reading
        auto decoded = probe->decoder.decode(**packet);
        if (!decoded)
            return std::unexpected("Decode error: " + decoded.error());
        window.add(*decoded);
    }
    return analyze_samples(window.samples(), probe->sample_rate);
}

}  // namespace velutone::pitch
