// The source formats the playback and analysis chains serve. A container may state any sample
// rate or channel count; the chains allocate per chunk in proportion to the rate ratio, so a
// source outside these bounds is refused before anything is built for it.
//
// Rates: 1000 Hz to 768000 Hz (telephone-grade rates up to the highest rates of studio files).
// Channels: at least one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <fmt/format.h>

namespace velutone::audio {

inline constexpr std::uint32_t kMinSourceRate = 1000;
inline constexpr std::uint32_t kMaxSourceRate = 768000;

// Nothing when the chains can serve a source of `rate` Hz with `channels` channels; otherwise
// the reason, for the caller's own error line.
inline std::expected<void, std::string> check_source_format(std::uint32_t rate,
                                                            std::uint32_t channels) {
    if (rate < kMinSourceRate || rate > kMaxSourceRate)
        return std::unexpected(fmt::format("Unsupported sample rate {} Hz (supported: {}–{} Hz)",
                                           rate, kMinSourceRate, kMaxSourceRate));
    if (channels == 0)
        return std::unexpected(std::string("Unsupported channel count 0"));
    return {};
}

}  // namespace velutone::audio
