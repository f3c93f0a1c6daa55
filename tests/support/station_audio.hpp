// What the live-stream tests give the loopback station (support/station.hpp): music-like audio
// made once per build tree with sox and ffmpeg, and a fresh stream password.
//
// The audio is 32 s of four plucked chords over a pedal tone on A3 = 220 Hz, which stays the
// strongest component throughout, with a soft noise layer: "vorbis" (44.1 kHz stereo Ogg Vorbis,
// about 48 KB/s), "opus" (48 kHz stereo Ogg Opus, 64 KB/s) and "mono" (44.1 kHz mono Ogg
// Vorbis).
#pragma once

#include <string>

#include "support/station.hpp"

namespace velutone::test {

inline constexpr double kStationAudioSeconds = 32.0;
inline constexpr double kStationPedalHz = 220.0;

// Nine lower-case letters and four digits, new for each call.
std::string fresh_stream_password();

// Station options with the three audio files and a fresh password.
StationProcess::Options live_station_options();

}  // namespace velutone::test
