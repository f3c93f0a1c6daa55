// Where the station's on-demand catalogue and downloads live (build settings).
#pragma once

#include <string>

namespace velutone::ondemand {

// "https://" and the station's stream host, no port added, no trailing slash: the prefix of the
// catalogue URL and of every track's download URL.
std::string station_origin();

// The CA bundle the station's requests trust (a PEM file); empty: the system store.
std::string station_ca_bundle();

}  // namespace velutone::ondemand
