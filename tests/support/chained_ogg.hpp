// Chained Ogg Vorbis streams for the tests, made with sox and ffmpeg: one link per tone, each
// encoded on its own and the files joined byte by byte (which is what a chained stream is).
#pragma once

#include <filesystem>
#include <span>

namespace velutone::test {

struct OggLink {
    unsigned rate;
    unsigned channels;
    double hz;  // a sine at half of full scale
    double seconds;
};

// The 44.1 kHz stereo → 48 kHz mono → 44.1 kHz stereo chain of three 3 s links at 520, 440 and
// 660 Hz.
std::span<const OggLink> format_changing_links();

// Writes the chain of `links` to `file` (working files go beside it). With `noise` each tone
// has white noise at -40 dB under it, which keeps the encoder busy: about 40 KB per second of
// stereo. Throws when a tool fails.
void make_chained_ogg(const std::filesystem::path& file, std::span<const OggLink> links,
                      bool noise = false);

// The total playing time of `links`.
double total_seconds(std::span<const OggLink> links);

}  // namespace velutone::test
