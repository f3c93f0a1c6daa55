#include "playback/retune_chain.hpp"

#include "log.hpp"
#include "playback/stereo_fold.hpp"

namespace velutone::playback {

namespace {

std::size_t shifted_channels(std::uint16_t source_channels) {
    return source_channels == 1 ? 1 : 2;
}

std::optional<audio::SincResampler> make_resampler(const ChainFormat& f,
                                                   std::string_view log_prefix) {
    if (f.source_rate == f.output_rate) {
        return std::nullopt;
    }
    log::out("{} Sinc resampler: {}→{} Hz (ratio {:.4f})", log_prefix, f.source_rate, f.output_rate,
             static_cast<double>(f.output_rate) / f.source_rate);
    return std::optional<audio::SincResampler>(std::in_place, f.source_rate, f.output_rate, 2);
}

}  // namespace

RetuneChain::RetuneChain(const ChainFormat& format, std::string_view log_prefix)
    : source_channels_(format.source_channels),
      shifter_(shifted_channels(format.source_channels), format.source_rate, format.cents),
      resampler_(make_resampler(format, log_prefix)),
      clicks_(format.output_rate, 2) {}

std::vector<std::int32_t> RetuneChain::after_shift(std::vector<std::int32_t> shifted) {
    if (source_channels_ == 1) {
        shifted = to_stereo(shifted, 1);
    }
    if (resampler_) {
        shifted = resampler_->process(shifted);
    }
    return shifted;
}

std::vector<std::int32_t> RetuneChain::process(std::span<const std::int32_t> samples) {
    std::vector<std::int32_t> out;
    if (source_channels_ > 2) {
        out = after_shift(shifter_.process(to_stereo(samples, source_channels_)));
    } else {
        out = after_shift(shifter_.process(samples));
    }
    if (!out.empty()) {
        clicks_.process(out);
    }
    return out;
}

std::vector<std::vector<std::int32_t>> RetuneChain::flush() {
    std::vector<std::vector<std::int32_t>> pieces;
    if (auto rest = shifter_.flush(); !rest.empty()) {
        auto out = after_shift(std::move(rest));
        if (!out.empty()) {
            clicks_.process(out);
            pieces.push_back(std::move(out));
        }
    }
    if (resampler_) {
        if (auto rest = resampler_->flush(); !rest.empty()) {
            clicks_.process(rest);
            pieces.push_back(std::move(rest));
        }
    }
    return pieces;
}

}  // namespace velutone::playback
