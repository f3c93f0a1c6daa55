/*
 * Wraps a SoundTouch processor that shifts pitch by a fixed cent offset. The constructor creates
 * the processor only when the ratio, channel count and rate fall within the limits below;
 * otherwise touch_ stays null and passes_through reports true. process converts whole interleaved
 * frames to float, feeds them in and collects whatever is ready through drain_received, which
 * converts back to chain samples. flush ends a track by releasing what the processor still holds.
 */
#include "pitch/shifter.hpp"

#include <SoundTouch.h>

#include <cmath>

#include "audio/sample_format.hpp"
#include "log.hpp"

namespace velutone::pitch {

namespace {

constexpr std::size_t kMaxChannels = 16;  // SoundTouch's limit
// SoundTouch's working range, four octaves either way: far beyond it, it falls behind real time
// and then hangs (ratios near 700) or crashes (ratios near 1e-6).
constexpr double kMinRatio = 1.0 / 16.0;
constexpr double kMaxRatio = 16.0;

bool bypasses(double cents) {
    return std::fabs(cents) < 0.1;
}

}  // namespace

bool PitchShifter::can_shift_at(std::uint32_t sample_rate) {
    return sample_rate > 0 && sample_rate <= kMaxSampleRate;
}

double PitchShifter::ratio_for(double cents) {
    return std::pow(2.0, cents / 1200.0);
}

PitchShifter::PitchShifter(std::size_t channels, std::uint32_t sample_rate, double cents)
    : buffer_(channels * kReceiveFrames, 0.0f),
      cents_(cents),
      channels_(channels),
      sample_rate_(sample_rate) {
    // +1200 cents gives 2.0 and -4800 gives exactly 1/16, the lowest ratio kept; a NaN cent value
    // gives a NaN ratio, whose comparisons are all false, so no processor is created.
    const double ratio = ratio_for(cents);
    const bool usable = ratio >= kMinRatio && ratio <= kMaxRatio && channels >= 1 &&
                        channels <= kMaxChannels && can_shift_at(sample_rate);
    if (usable) {
        touch_ = std::make_unique<soundtouch::SoundTouch>();
        touch_->setChannels(static_cast<unsigned>(channels));
        touch_->setSampleRate(sample_rate);
        touch_->setPitch(ratio);
        touch_->setSetting(SETTING_USE_AA_FILTER, 1);
        touch_->setSetting(SETTING_AA_FILTER_LENGTH, 64);
        touch_->setSetting(SETTING_USE_QUICKSEEK, 0);
    }
    log::out("[PitchShifter] SoundTouch: {:+.1f} cents (ratio {:.6f}) @ {} Hz, {} ch", cents, ratio,
             sample_rate, channels);
}

PitchShifter::~PitchShifter() = default;
PitchShifter::PitchShifter(PitchShifter&&) noexcept = default;
PitchShifter& PitchShifter::operator=(PitchShifter&&) noexcept = default;

bool PitchShifter::passes_through() const {
    return bypasses(cents_) || !touch_;
}

std::vector<std::int32_t> PitchShifter::process(std::span<const std::int32_t> interleaved) {
    if (passes_through())
        return {interleaved.begin(), interleaved.end()};
    // touch_ exists only with 1 to 16 channels, so channels_ is nonzero here; fewer samples than
    // one frame answer nothing.
    if (interleaved.size() < channels_)
        return {};
    // Seven samples in stereo give three frames; the seventh sample is not converted.
    const std::size_t frames = interleaved.size() / channels_;
    std::vector<float> input(frames * channels_);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = audio::chain_to_f32(interleaved[i]);
    touch_->putSamples(input.data(), static_cast<unsigned>(frames));
    return drain_received();
}

std::vector<std::int32_t> PitchShifter::drain_received() {
    std::vector<std::int32_t> out;
    if (!touch_)
        return out;
    // buffer_ holds channels × 2048 floats, so each receive asks for up to 2048 frames; the loop
    // keeps appending until none are ready.
    const auto max_frames = static_cast<unsigned>(buffer_.size() / channels_);
    for (;;) {
        const unsigned got = touch_->receiveSamples(buffer_.data(), max_frames);
        if (got == 0)
            return out;
        const std::size_t n = static_cast<std::size_t>(got) * channels_;
        const std::size_t base = out.size();
        out.resize(base + n);
        for (std::size_t i = 0; i < n; ++i)
            out[base + i] = audio::f32_to_chain(buffer_[i]);
    }
}

std::vector<std::int32_t> PitchShifter::flush() {
    if (passes_through())
        return {};
    touch_->flush();
    return drain_received();
}

}  // namespace velutone::pitch
