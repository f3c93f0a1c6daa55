// The format that decoded audio arrives in, frame by frame. A chained stream (an Ogg stream
// whose links are separate encodings, one per song) may change its sample rate or channel count
// from one link to the next, and the decoder then hands out frames in the new link's format, so
// the decode loops follow each frame's own format rather than the one stated at the probe.
//
// Pure functions over decoded buffers; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/decoder.hpp"

namespace velutone::audio {

struct DecodedFormat {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    bool operator==(const DecodedFormat&) const = default;
};

// Consecutive parts of a decoded buffer that share one format.
struct FormatRun {
    DecodedFormat format;
    AudioBuffer buffer;
};

// `buffer` cut into runs of one format each, in order: nearly always a single run, two when a
// link ends inside the buffer. A part that states no rate or no channels takes them from the part
// before it, or from `current` (the format the caller plays now) for the first part. Parts are
// shared with `buffer`, not copied.
std::vector<FormatRun> split_by_format(const AudioBuffer& buffer, DecodedFormat current);

}  // namespace velutone::audio
