// The device properties the output-rate negotiation needs, each answered with a status
// (0 = success, anything else a failure code shown as a signed decimal number):
// the default output device, its nominal sample rate (read and set) and its available rates.
//
// Production: `pulse_hardware_properties()` over libpulse (the sink that outputs play on,
// PULSE_SINK where set, else the server's default sink, and its rate; a sink runs at one fixed
// rate, so its rate list is that one rate, and "set" succeeds only when the sink already runs at
// the requested rate). Tests: `ScriptedHardwareProperties`.
//
// Threads: any; each call is synchronous and may block briefly on the sound server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velutone::platform {

using HwStatus = std::int32_t;
using HwDeviceId = std::uint32_t;  // 0 means no device

// A range of nominal rates as the device states it: minimum then maximum, in Hz.
struct RateRange {
    double minimum = 0;
    double maximum = 0;
};
inline constexpr std::size_t kRateRangeBytes = 16;  // one range in the rate list

template <typename T>
struct HwResult {
    HwStatus status = 0;
    T value{};
};

class HardwareProperties {
  public:
    virtual ~HardwareProperties() = default;
    virtual HwResult<HwDeviceId> default_output_device() = 0;
    virtual HwResult<double> nominal_sample_rate(HwDeviceId device) = 0;
    virtual HwStatus set_nominal_sample_rate(HwDeviceId device, double rate) = 0;
    // Size in bytes of the available-rate list (kRateRangeBytes per range).
    virtual HwResult<std::uint32_t> available_rates_size(HwDeviceId device) = 0;
    // The first `count` ranges of the available-rate list.
    virtual HwResult<std::vector<RateRange>> available_rates(HwDeviceId device,
                                                             std::size_t count) = 0;
};

// The machine's real device properties (libpulse).
std::shared_ptr<HardwareProperties> pulse_hardware_properties();

}  // namespace velutone::platform
