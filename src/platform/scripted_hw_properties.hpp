// An in-memory device for tests of the rate negotiation: every answer is scripted, every set
// is recorded. A successful set changes the nominal rate that later reads give, unless
// `reread` scripts that answer.
// Threads: one at a time.
#pragma once

#include "platform/hw_properties.hpp"

#include <optional>
#include <vector>

namespace velutone::platform {

class ScriptedHardwareProperties : public HardwareProperties {
  public:
    HwResult<HwDeviceId> device{0, 1};
    HwResult<double> nominal{0, 48000.0};
    std::optional<HwResult<double>> reread;       // answer to reads after a successful set
    std::optional<HwResult<std::uint32_t>> size;  // nullopt: 16 bytes per range
    HwStatus ranges_status = 0;
    std::vector<RateRange> ranges;
    HwStatus set_status = 0;

    std::vector<double> sets;  // every rate passed to set_nominal_sample_rate

    HwResult<HwDeviceId> default_output_device() override { return device; }
    HwResult<double> nominal_sample_rate(HwDeviceId id) override;
    HwStatus set_nominal_sample_rate(HwDeviceId id, double rate) override;
    HwResult<std::uint32_t> available_rates_size(HwDeviceId id) override;
    HwResult<std::vector<RateRange>> available_rates(HwDeviceId id, std::size_t count) override;

  private:
    bool set_done_ = false;
};

}  // namespace velutone::platform
