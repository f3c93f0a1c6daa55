// extract_pcm_samples: FFmpeg's decoded frames to the chain's interleaved 32-bit samples.

#include "audio/decoder.hpp"
#include "audio/sample_format.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace velutone::audio {

namespace {

// Writes the frame's samples interleaved at `out`; answers the position after them.
template <typename T, typename Convert>
std::int32_t* convert_frame(const AVFrame& frame, bool planar, std::size_t channels,
                            Convert convert, std::int32_t* out) {
    // Planar frames keep each channel in its own plane, `extended_data[k]`, and are woven into the
    // output at `i * channels + k`. For 2 channels and 3 frames this writes L0 R0 L1 R1 L2 R2 at
    // out[0..5]. Interleaved frames are already in that order and are copied one for one.
    const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
    if (planar) {
        for (std::size_t k = 0; k < channels; ++k) {
            const T* plane = reinterpret_cast<const T*>(frame.extended_data[k]);
            for (std::size_t i = 0; i < n; ++i)
                out[i * channels + k] = convert(plane[i]);
        }
    } else {
        const T* data = reinterpret_cast<const T*>(frame.extended_data[0]);
        for (std::size_t i = 0; i < n * channels; ++i)
            out[i] = convert(data[i]);
    }
    return out + n * channels;
}

}  // namespace

std::expected<std::vector<std::int32_t>, std::string> extract_pcm_samples(
    const AudioBuffer& buffer) {
    // This first pass checks every part's format before anything is converted, so one unsupported
    // part fails the whole buffer. It also sums channels × frames to size the output exactly: two
    // stereo parts of 1152 frames give 4608 samples.
    std::size_t total = 0;
    for (const auto& part : buffer.parts()) {
        switch (static_cast<AVSampleFormat>(part->format)) {
            case AV_SAMPLE_FMT_S16:
            case AV_SAMPLE_FMT_S16P:
            case AV_SAMPLE_FMT_S32:
            case AV_SAMPLE_FMT_S32P:
            case AV_SAMPLE_FMT_FLT:
            case AV_SAMPLE_FMT_FLTP:
                break;
            default:
                return std::unexpected("Unsupported sample format");
        }
        const int channels = part->ch_layout.nb_channels;
        // Parts with no channels or no samples add nothing here. The second pass skips the same
        // parts, so the writes through `next` never run past `total`.
        if (channels > 0 && part->nb_samples > 0) {
            total +=
                static_cast<std::size_t>(channels) * static_cast<std::size_t>(part->nb_samples);
        }
    }

    // The vector is sized once and written through a raw pointer, so its size must equal the sum
    // of what `convert_frame` writes.
    std::vector<std::int32_t> out(total);
    std::int32_t* next = out.data();
    for (const auto& part : buffer.parts()) {
        const AVFrame& frame = *part;
        const int channels = frame.ch_layout.nb_channels;
        if (channels <= 0 || frame.nb_samples <= 0)
            continue;
        const auto fmt = static_cast<AVSampleFormat>(frame.format);
        const bool planar = av_sample_fmt_is_planar(fmt) != 0;
        const auto c = static_cast<std::size_t>(channels);
        switch (fmt) {
            case AV_SAMPLE_FMT_S16:
            case AV_SAMPLE_FMT_S16P:
                next = convert_frame<std::int16_t>(frame, planar, c, s16_to_chain, next);
                break;
            case AV_SAMPLE_FMT_S32:
            case AV_SAMPLE_FMT_S32P:
                // Signed 32-bit samples already use the chain's scale and pass through unchanged.
                next = convert_frame<std::int32_t>(
                    frame, planar, c, [](std::int32_t v) { return v; }, next);
                break;
            // Only float formats can reach this branch, because the first pass returned on every
            // format outside the six listed.
            default:  // AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLTP (checked above)
                next = convert_frame<float>(frame, planar, c, f32_to_chain, next);
                break;
        }
    }
    return out;
}

}  // namespace velutone::audio
