/*
 * Picks the output rate by reading the default device's nominal rate and its available rate ranges
 * through HardwareProperties. It turns the ranges into candidate rates, chooses the highest one
 * not above the target, and writes it back as the device's nominal rate. Each step that can fail
 * logs and falls back: to the target when there is no device or no usable rate, and to the current
 * rate when setting fails. After a set the rate is read again, so the caller gets what the device
 * reports.
 */
#include "audio/macos_coreaudio.hpp"

#include "log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <string>
#include <vector>

namespace velutone::audio::macos_coreaudio {
namespace {

using platform::HardwareProperties;
using platform::HwDeviceId;

// Rates offered for a continuous range; a range with equal ends adds only its single rate.
constexpr std::array<std::uint32_t, 6> kStandardRates{44100, 48000, 88200, 96000, 176400, 192000};

std::expected<std::vector<std::uint32_t>, std::string> query_candidates(HardwareProperties& hw,
                                                                        HwDeviceId device) {
    const auto size = hw.available_rates_size(device);
    if (size.status != 0 || size.value == 0)
        return std::unexpected(fmt::format("Could not get rate list size (error {})", size.status));
    // The byte size divided by the size of one range record gives the number of ranges to fetch.
    const auto ranges = hw.available_rates(device, size.value / platform::kRateRangeBytes);
    if (ranges.status != 0)
        return std::unexpected(fmt::format("Could not get rate list (error {})", ranges.status));

    std::vector<std::uint32_t> rates;
    for (const auto& range : ranges.value) {
        const std::uint32_t lo = rate_from_device(range.minimum);
        const std::uint32_t hi = rate_from_device(range.maximum);
        if (lo == hi) {
            rates.push_back(lo);
            continue;
        }
        // For example, a range of 44100..96000 yields 44100, 48000, 88200 and 96000.
        for (const std::uint32_t rate : kStandardRates)
            if (lo <= rate && rate <= hi)
                rates.push_back(rate);
    }
    return rates;
}

// Needs `sorted` ascending. With [44100, 48000, 96000], target 192000 gives 96000. Target 22050
// gives 44100, the lowest, since none is below it. An empty list gives `current`.
std::uint32_t choose(const std::vector<std::uint32_t>& sorted, std::uint32_t target,
                     std::uint32_t current) {
    if (sorted.empty())
        return current;
    const auto above = std::upper_bound(sorted.begin(), sorted.end(), target);
    return above == sorted.begin() ? sorted.front() : *std::prev(above);
}

}  // namespace

std::uint32_t rate_from_device(double value) {
    // The negated comparison sends NaN, which fails every comparison, into the 0 case.
    if (!(value > 0.0))
        return 0;  // also NaN
    // Saturates instead of casting an out-of-range double. Values in range truncate, so 44100.7
    // becomes 44100.
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::uint32_t negotiate_output_rate(HardwareProperties& hw, std::uint32_t target) {
    const auto device = hw.default_output_device();
    if (device.status != 0 || device.value == 0) {
        log::err("[CoreAudio] {}",
                 fmt::format("Could not get default output device (error {})", device.status));
        return target;
    }

    const auto nominal = hw.nominal_sample_rate(device.value);
    // A current rate of 0 means it could not be read.
    const std::uint32_t current = nominal.status == 0 ? rate_from_device(nominal.value) : 0;
    log::out("[CoreAudio] Device current nominal rate: {}Hz", current);

    std::vector<std::uint32_t> candidates;
    if (auto queried = query_candidates(hw, device.value)) {
        candidates = std::move(*queried);
    } else {
        log::err("[CoreAudio] ⚠️ Could not query supported rates: {} — using current",
                 queried.error());
        // When the current rate is unknown the list is {0}; choose then returns 0 and the target
        // is used.
        candidates = {current};
    }
    // Sorting and removing duplicates meets choose's precondition; overlapping ranges can list the
    // same rate twice.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    log::out("[CoreAudio] Device supports: [{}]", fmt::join(candidates, ", "));

    const std::uint32_t chosen = choose(candidates, target, current);
    if (chosen == 0) {
        log::out("[CoreAudio] ⚠️ No usable rate found, falling back to {}Hz", target);
        return target;
    }
    // Nothing is written when the device already sits at the choice.
    if (chosen == current) {
        log::out("[CoreAudio] ✅ Device already at optimal rate {}Hz", chosen);
        return chosen;
    }
    if (const auto status = hw.set_nominal_sample_rate(device.value, static_cast<double>(chosen));
        status != 0) {
        log::out("[CoreAudio] ⚠️ Set {}Hz failed (error {}), using current {}Hz", chosen,
                 status, current);
        return current;
    }
    const auto reread = hw.nominal_sample_rate(device.value);
    // If the reread fails, the request is taken as applied.
    const std::uint32_t actual = reread.status == 0 ? rate_from_device(reread.value) : chosen;
    if (actual == chosen)
        log::out("[CoreAudio] ✅ Device set to {}Hz", chosen);
    else
        log::out("[CoreAudio] ⚠️ Requested {}Hz, device reports {}Hz", chosen, actual);
    return actual;
}

std::uint32_t negotiate_output_rate(std::uint32_t target) {
    return negotiate_output_rate(*platform::pulse_hardware_properties(), target);
}

}  // namespace velutone::audio::macos_coreaudio
