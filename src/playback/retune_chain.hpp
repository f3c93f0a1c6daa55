// The chain that every decoded on-demand or local packet passes on its way to the output:
// pitch shift, stereo, sample-rate conversion when the rates differ, Schumann clicks.
//
// Channels: a mono source is shifted as mono and then duplicated (left = right); a stereo source
// is shifted as is; a source with more than two channels is folded down to stereo first (see
// stereo_fold.hpp) and then shifted as stereo. The converter and the clicks always work on 2
// channels at the output rate.
//
// Building one prints the pitch shifter's line and, when the rates differ, "{prefix} Sinc
// resampler: {}→{} Hz (ratio {:.4})" followed by the converter's own line.
//
// One chain per track, owned by its decode thread; no threads, no I/O besides those lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/resampler.hpp"
#include "pitch/shifter.hpp"
#include "schumann.hpp"

namespace velutone::playback {

struct ChainFormat {
    std::uint16_t source_channels = 2;
    std::uint32_t source_rate = 44100;  // must not be 0
    std::uint32_t output_rate = 48000;
    double cents = 0.0;
};

class RetuneChain {
  public:
    RetuneChain(const ChainFormat& format, std::string_view log_prefix);

    // One packet's interleaved samples in the source's layout; answers interleaved stereo at the
    // output rate with the clicks mixed in, possibly empty (the shifter and the converter hold
    // samples back).
    std::vector<std::int32_t> process(std::span<const std::int32_t> samples);

    // End of track: what the shifter still held (through stereo, conversion and clicks), then
    // what the converter still held (through the clicks). Empty pieces are left out.
    std::vector<std::vector<std::int32_t>> flush();

    bool converts() const { return resampler_.has_value(); }

  private:
    std::vector<std::int32_t> after_shift(std::vector<std::int32_t> shifted);

    std::uint16_t source_channels_;
    pitch::PitchShifter shifter_;
    std::optional<audio::SincResampler> resampler_;
    schumann::SchumannGenerator clicks_;
};

}  // namespace velutone::playback
