// PitchShifter: retunes interleaved chain samples (signed 32-bit, full scale 2^31) by a fixed
// number of cents without changing their speed, through a SoundTouch processor configured for
// pitch only (anti-alias filter on, filter length 64, quick seek off).
//
// Offsets under 0.1 cent (|cents| < 0.1) bypass SoundTouch: `process` answers its input
// unchanged and `flush` answers nothing. SoundTouch holds back part of what it is given, so
// `process` answers less than its input (sometimes nothing); the rest comes out of later calls and
// of `flush` at the end of the track.
//
// SoundTouch can only shift by a positive, finite ratio (in practice within four octaves, ratio
// 1/16 to 16), for 1 to 16 channels at a sample rate from 1 Hz to 192 kHz (above that it throws).
// Given anything else (an infinite or NaN shift from a zero or negative concert pitch, more than
// 16 channels, a hi-res rate such as 352.8 or 384 kHz) the shifter leaves the audio unshifted, as
// in the bypass, rather than handing SoundTouch what it cannot run; `can_shift_at` tells a
// caller beforehand which rates it takes.
//
// One owner (a decode thread), never shared; no operation fails or blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace velutone::pitch {

class PitchShifter {
  public:
    static constexpr std::size_t kReceiveFrames = 2048;
    static constexpr std::uint32_t kMaxSampleRate = 192000;  // SoundTouch's limit

    // True when SoundTouch can work at `sample_rate` Hz.
    static bool can_shift_at(std::uint32_t sample_rate);

    // Prints "[PitchShifter] SoundTouch: {:+.1f} cents (ratio {:.6f}) @ {} Hz, {} ch" on stdout,
    // also when the shifter bypasses.
    PitchShifter(std::size_t channels, std::uint32_t sample_rate, double cents);
    ~PitchShifter();
    PitchShifter(PitchShifter&&) noexcept;
    PitchShifter& operator=(PitchShifter&&) noexcept;

    // Shifts whole frames of `interleaved` (a trailing partial frame is dropped) and answers the
    // shifted frames that are ready.
    std::vector<std::int32_t> process(std::span<const std::int32_t> interleaved);

    // Pushes what SoundTouch still holds through (it feeds silence after it) and answers it.
    std::vector<std::int32_t> flush();

    // Everything SoundTouch has ready now, without giving it more.
    std::vector<std::int32_t> drain_received();

    // 2^(cents / 1200).
    static double ratio_for(double cents);
    // True when audio passes unshifted (bypass, or a shift SoundTouch cannot do).
    bool passes_through() const;

  private:
    std::unique_ptr<soundtouch::SoundTouch> touch_;  // null when SoundTouch cannot be used
    std::vector<float> buffer_;                      // channels × 2048 receive buffer
    double cents_;
    std::size_t channels_;
    std::uint32_t sample_rate_;
};

}  // namespace velutone::pitch
