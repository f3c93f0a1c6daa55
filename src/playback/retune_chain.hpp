// The chain that every decoded on-demand or local packet passes on its way to the output:
// pitch shift, stereo, sample-rate conversion when the rates differ, Schumann clicks.
//
// Order: the shift works at the source's rate, before the conversion to the output rate. A
// source faster than the pitch shifter can take (above 192 kHz: DXD-rate files of 352.8 and
// 384 kHz) is converted to the output rate first and shifted there.
//
// Channels: a mono source is shifted as mono and then duplicated (left = right); a stereo source
// is shifted as is; a source with more than two channels is folded down to stereo first (see
// stereo_fold.hpp) and then shifted as stereo. When the conversion comes first, the source is
// brought to stereo before it and shifted as stereo after it. The converter and the clicks always
// work on 2 channels at the output rate.
//
// Building one, and switching it to a new source format, prints the pitch shifter's line and,
// when the rates differ, "{prefix} Sinc resampler: {}→{} Hz (ratio {:.4})" followed by the
// converter's own line.
//
// One chain per track, owned by its decode thread; no threads, no I/O besides those lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

    // End of track: what the shifter and the converter still held, through the rest of the chain
    // and the clicks; the converter pads its last chunk with silence. Empty pieces are left out.
    std::vector<std::vector<std::int32_t>> flush();

    // The source goes on in another format (the next link of a chained stream): answers what the
    // chain still held of the old format, without added silence (empty pieces left out), and
    // rebuilds the shifter and the converter for the new one. The clicks run on unbroken.
    std::vector<std::vector<std::int32_t>> switch_source(std::uint16_t channels,
                                                         std::uint32_t rate);

    bool converts() const { return resampler_.has_value(); }
    // True when the conversion to the output rate comes before the shift.
    bool converts_first() const { return !pitch::PitchShifter::can_shift_at(format_.source_rate); }

  private:
    std::vector<std::int32_t> after_shift(std::vector<std::int32_t> shifted);
    std::vector<std::int32_t> convert(std::vector<std::int32_t> stereo);
    std::vector<std::vector<std::int32_t>> tail(bool pad);

    ChainFormat format_;
    std::string log_prefix_;
    pitch::PitchShifter shifter_;
    std::optional<audio::SincResampler> resampler_;
    schumann::SchumannGenerator clicks_;
};

}  // namespace velutone::playback
