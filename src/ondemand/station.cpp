#include "ondemand/station.hpp"

#include "build_settings.hpp"

namespace velutone::ondemand {

std::string station_origin() {
    return std::string("https://") + build::kStationHost;
}

std::string station_ca_bundle() {
    return build::kStationCaBundle;
}

}  // namespace velutone::ondemand
