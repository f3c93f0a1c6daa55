/*
 * Moves each packet through a pitch shifter and an optional sinc resampler, in an order chosen
 * from the source rate, then mixes clicks into the result. When the shifter can work at the source
 * rate it runs first and its output is widened and converted by after_shift; otherwise the samples
 * are brought to stereo, converted and then shifted. flush and switch_source both drain held
 * samples through tail, which keeps that same order, and switch_source then rebuilds both stages
 * from the updated format_.
 */
#include "playback/retune_chain.hpp"

#include "log.hpp"
#include "playback/stereo_fold.hpp"

namespace velutone::playback {

namespace {

bool shifts_first(const ChainFormat& f) {
    return pitch::PitchShifter::can_shift_at(f.source_rate);
}

pitch::PitchShifter make_shifter(const ChainFormat& f) {
    if (!shifts_first(f)) {
        // Converting first means the shifter only ever sees stereo at the output rate.
        return pitch::PitchShifter(2, f.output_rate, f.cents);
    }
    // Mono stays mono; stereo and folded multichannel input are both shifted as 2 channels.
    return pitch::PitchShifter(f.source_channels == 1 ? 1 : 2, f.source_rate, f.cents);
}

std::optional<audio::SincResampler> make_resampler(const ChainFormat& f,
                                                   std::string_view log_prefix) {
    // Equal rates need no converter; convert() then hands samples back unchanged.
    if (f.source_rate == f.output_rate) {
        return std::nullopt;
    }
    log::out("{} Sinc resampler: {}→{} Hz (ratio {:.4f})", log_prefix, f.source_rate, f.output_rate,
             static_cast<double>(f.output_rate) / f.source_rate);
    // Two channels, because the converter only ever receives stereo.
    return std::optional<audio::SincResampler>(std::in_place, f.source_rate, f.output_rate, 2);
}

void append_nonempty(std::vector<std::vector<std::int32_t>>& pieces,
                     std::vector<std::int32_t> piece) {
    if (!piece.empty()) {
        pieces.push_back(std::move(piece));
    }
}

}  // namespace

RetuneChain::RetuneChain(const ChainFormat& format, std::string_view log_prefix)
    : format_(format),
      log_prefix_(log_prefix),
      shifter_(make_shifter(format)),
      resampler_(make_resampler(format, log_prefix)),
      clicks_(format.output_rate, 2) {}

std::vector<std::int32_t> RetuneChain::convert(std::vector<std::int32_t> stereo) {
    return resampler_ ? resampler_->process(stereo) : stereo;
}

std::vector<std::int32_t> RetuneChain::after_shift(std::vector<std::int32_t> shifted) {
    // The mono shifter's output is duplicated to stereo before conversion, as the converter
    // expects 2 channels.
    if (format_.source_channels == 1) {
        shifted = to_stereo(shifted, 1);
    }
    return convert(std::move(shifted));
}

std::vector<std::int32_t> RetuneChain::process(std::span<const std::int32_t> samples) {
    std::vector<std::int32_t> out;
    if (!shifts_first(format_)) {
        out = shifter_.process(convert(to_stereo(samples, format_.source_channels)));
    } else if (format_.source_channels > 2) {
        out = after_shift(shifter_.process(to_stereo(samples, format_.source_channels)));
    } else {
        out = after_shift(shifter_.process(samples));
    }
    if (!out.empty()) {
        clicks_.process(out);
    }
    return out;
}

std::vector<std::vector<std::int32_t>> RetuneChain::tail(bool pad) {
    std::vector<std::vector<std::int32_t>> pieces;
    // Padding adds silence to the converter's last chunk; draining returns its rest without it.
    auto converter_rest = [&] {
        if (!resampler_) {
            return std::vector<std::int32_t>();
        }
        return pad ? resampler_->flush() : resampler_->drain();
    };
    // The rests follow the processing order: the shifter's rest is converted before the
    // converter's own rest, or the converter's rest is shifted before the shifter is flushed.
    if (shifts_first(format_)) {
        append_nonempty(pieces, after_shift(shifter_.flush()));
        append_nonempty(pieces, converter_rest());
    } else {
        append_nonempty(pieces, shifter_.process(converter_rest()));
        append_nonempty(pieces, shifter_.flush());
    }
    // Pieces get clicks in output order, so the click stream stays continuous.
    for (auto& piece : pieces) {
        clicks_.process(piece);
    }
    return pieces;
}

std::vector<std::vector<std::int32_t>> RetuneChain::flush() {
    return tail(true);
}

std::vector<std::vector<std::int32_t>> RetuneChain::switch_source(std::uint16_t channels,
                                                                  std::uint32_t rate) {
    // The old stages are emptied without padding so no silence is inserted at the change of
    // format.
    auto pieces = tail(false);
    format_.source_channels = channels;
    format_.source_rate = rate;
    shifter_ = make_shifter(format_);
    resampler_.reset();
    resampler_ = make_resampler(format_, log_prefix_);
    return pieces;
}

}  // namespace velutone::playback
