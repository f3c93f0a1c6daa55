// The decoder over an in-memory source: probe, decode and extract every packet, with one accurate
// seek on sources that can seek. The first input byte chooses the extension hint and what the
// source claims (seekable, length known) and where the seek goes; the rest is the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_fixtures.hpp"
#include "audio/decoder.hpp"

namespace {

constexpr std::array<const char*, 8> kHints = {"flac", "ogg", "mp3", "wav",
                                               "opus", "m4a", "aac", "FLAC"};
// Bounds the time per input; enough for a seed's whole file.
constexpr int kMaxPackets = 4000;

void decode_some(velutone::audio::ProbeResult& probe, int packets) {
    for (int i = 0; i < packets; ++i) {
        auto packet = probe.format.next_packet();
        if (!packet || !*packet) {
            return;
        }
        auto buffer = probe.decoder.decode(**packet);
        if (!buffer) {
            return;
        }
        (void)velutone::audio::extract_pcm_samples(*buffer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velutone;
    if (size < 1) {
        return 0;
    }
    const std::uint8_t control = data[0];
    const char* hint = kHints[control & 7];
    const bool seekable = (control & 0x08) == 0;
    const bool length_known = (control & 0x10) == 0;
    const std::uint64_t seek_ms = static_cast<std::uint64_t>(control >> 5) * 250;
    auto source = std::make_unique<test::MemorySource>(
        std::vector<std::uint8_t>(data + 1, data + size), seekable, length_known);
    auto probe = audio::probe_and_open(audio::MediaSourceStream(std::move(source)), hint);
    if (!probe) {
        return 0;
    }
    decode_some(*probe, 8);
    if (seekable && probe->format.seek_accurate(seek_ms)) {
        probe->decoder.reset();
    }
    decode_some(*probe, kMaxPackets);
    return 0;
}
