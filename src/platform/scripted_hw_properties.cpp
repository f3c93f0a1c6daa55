/*
 * Answers each read from the public script fields and records every set in sets. An accepted set
 * stores its rate as the new nominal and marks set_done_, after which reread, when scripted,
 * answers the reads instead.
 */
#include "platform/scripted_hw_properties.hpp"

#include <algorithm>

namespace velutone::platform {

HwResult<double> ScriptedHardwareProperties::nominal_sample_rate(HwDeviceId) {
    if (set_done_ && reread)
        return *reread;
    return nominal;
}

HwStatus ScriptedHardwareProperties::set_nominal_sample_rate(HwDeviceId, double rate) {
    sets.push_back(rate);
    // A scripted failure is still recorded in sets but leaves the nominal rate unchanged.
    if (set_status != 0)
        return set_status;
    set_done_ = true;
    nominal = {0, rate};
    return 0;
}

HwResult<std::uint32_t> ScriptedHardwareProperties::available_rates_size(HwDeviceId) {
    if (size)
        return *size;
    // Without a scripted size, the size follows the ranges: three ranges give 3 × kRateRangeBytes.
    return {0, static_cast<std::uint32_t>(ranges.size() * kRateRangeBytes)};
}

HwResult<std::vector<RateRange>> ScriptedHardwareProperties::available_rates(HwDeviceId,
                                                                             std::size_t count) {
    if (ranges_status != 0)
        return {ranges_status, {}};
    // Asking for more than the scripted ranges returns all of them.
    const auto n = std::min(count, ranges.size());
    return {0, std::vector<RateRange>(ranges.begin(), ranges.begin() + static_cast<long>(n))};
}

}  // namespace velutone::platform
