// Bringing decoded audio to the two channels that every output plays.
//
// Mono is duplicated (left = right). More than two channels are folded down to stereo with a
// fixed matrix for the usual channel order of each count (FFmpeg's and WAVE's default layouts:
// 3 = FL FR FC, 4 = FL FR BL BR, 5 = FL FR FC BL BR, 6 = 5.1, 7 = 6.1, 8 = 7.1; beyond that
// every further channel goes to alternating sides): the front pair as is, centre and surround
// channels at -3 dB to their side or to both, the LFE channel dropped, and each side scaled so
// that its gains sum to 1 (a full-scale input cannot clip). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velutone::playback {

// Per source channel, the gains into the left and the right output channel.
struct FoldGains {
    double left = 0.0;
    double right = 0.0;
};

// The matrix for `channels` (3 or more) source channels, normalised as described above.
std::vector<FoldGains> fold_matrix(std::size_t channels);

// Interleaved `channels`-channel frames to interleaved stereo frames. Two channels are copied;
// a trailing partial frame is dropped.
std::vector<std::int32_t> to_stereo(std::span<const std::int32_t> samples, std::size_t channels);

}  // namespace velutone::playback
