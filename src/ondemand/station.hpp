// Where the station's on-demand catalogue and downloads live (build settings), and which URLs a
// download may fetch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velutone::ondemand {

// "https://" and the station's stream host, no port added, no trailing slash: the prefix of the
// catalogue URL and of every track's download URL.
std::string station_origin();

// The CA bundle the station's requests trust (a PEM file); empty: the system store.
std::string station_ca_bundle();

// Why `url` is not a download from the station at `origin`, or nothing when it is. A download
// URL is `origin` followed at once by "/" and a path: the authority is then the station's own,
// with nothing before an "@", no other port, no "\" or "?" in its place. The URL must also parse
// (libcurl's own parser: no control character, space or NUL) as https on the host and port of
// `origin`. The message: "Refused download URL \"URL\": REASON" (the URL quoted and escaped).
std::optional<std::string> refuse_download_url(std::string_view url, std::string_view origin);

}  // namespace velutone::ondemand
