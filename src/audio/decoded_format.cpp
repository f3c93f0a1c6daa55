/*
 * Walks the buffer's frames once and starts a new run whenever a frame's effective rate or channel
 * count differs from the one before it. The runs share the frames through new references.
 */
#include "audio/decoded_format.hpp"

#include <new>

extern "C" {
#include <libavutil/frame.h>
}

namespace velutone::audio {

std::vector<FormatRun> split_by_format(const AudioBuffer& buffer, DecodedFormat current) {
    std::vector<FormatRun> runs;
    std::vector<ffmpeg::FramePtr> parts;
    DecodedFormat format = current;
    for (const auto& part : buffer.parts()) {
        DecodedFormat here = format;
        if (part->sample_rate > 0)
            here.sample_rate = static_cast<std::uint32_t>(part->sample_rate);
        if (part->ch_layout.nb_channels > 0)
            here.channels = static_cast<std::uint32_t>(part->ch_layout.nb_channels);
        // Example: with current 44100/2 and frames at 44100, 48000, 48000, the change at the
        // second frame flushes a one-frame run. A change at the first frame flushes nothing,
        // because parts is still empty.
        if (here != format) {
            if (!parts.empty()) {
                runs.push_back({format, AudioBuffer(std::move(parts))});
                parts.clear();  // moved from: valid, made empty
            }
            format = here;
        }
        ffmpeg::FramePtr shared(av_frame_clone(part.get()));  // a new reference, no copy
        if (!shared)
            throw std::bad_alloc();
        parts.push_back(std::move(shared));
    }
    if (!parts.empty())
        runs.push_back({format, AudioBuffer(std::move(parts))});
    return runs;
}

}  // namespace velutone::audio
