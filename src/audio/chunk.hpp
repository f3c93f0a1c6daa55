// The unit of sound that every source sends to an output.
#pragma once

#include <cstdint>
#include <vector>

namespace velutone::audio {

// Interleaved frames at the output's sample rate. A sample value v stands for v / 2^31, so
// full scale is 2^31. The output ignores `channels` and always plays `samples` as interleaved
// stereo in the order received; every sender puts 2. A chunk may hold any number of samples.
struct AudioChunk {
    std::vector<std::int32_t> samples;
    std::uint16_t channels = 0;
};

}  // namespace velutone::audio
