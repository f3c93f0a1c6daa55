/*
 * Builds the station's origin and CA bundle from build settings and decides whether a download URL
 * is a path on that origin.
 */
#include "ondemand/station.hpp"

#include <fmt/format.h>

#include "build_settings.hpp"
#include "net/url.hpp"

namespace velutone::ondemand {

std::string station_origin() {
    return std::string("https://") + build::kStationHost;
}

std::string station_ca_bundle() {
    return build::kStationCaBundle;
}

std::optional<std::string> refuse_download_url(std::string_view url, std::string_view origin) {
    const auto refused = [url](std::string_view reason) {
        return fmt::format("Refused download URL {:?}: {}", url, reason);
    };
    const bool on_station =
        url.starts_with(origin) && url.size() > origin.size() && url[origin.size()] == '/';
    if (!on_station) {
        return refused(fmt::format("not a path on the station {}", origin));
    }
    if (auto reason = net::url_refusal(url)) {
        return refused(*reason);
    }
    // The prefix fixes the authority; this is how the transfer itself will read it.
    if (!net::same_host(url, origin)) {
        return refused(fmt::format("not a path on the station {}", origin));
    }
    return std::nullopt;
}

}  // namespace velutone::ondemand
