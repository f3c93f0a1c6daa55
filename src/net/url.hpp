// Which URLs the program's HTTP requests may fetch: absolute https URLs only, on the first
// request and on every redirect. Parsed with libcurl's own URL parser, so the check sees the URL
// as the transfer would.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velutone::net {

// Why `url` is not fetched, or nothing when it may be: "not a valid URL (PARSER'S TEXT)" or
// "only https addresses are allowed".
std::optional<std::string> url_refusal(std::string_view url);

// The message for a command that refuses `url`: "Refused URL \"URL\": REASON" (the URL quoted
// and escaped), or nothing when it may be fetched.
std::optional<std::string> refuse_url(std::string_view url);

// The absolute URL that `reference` (a Location value: absolute, or relative to `base`) names, or
// nothing when it cannot be resolved.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// The Location of a response, gathered from its header lines as libcurl hands them over (one per
// call, line end included); a status line starts the next response afresh.
class LocationHeader {
  public:
    void take(std::string_view line);
    const std::optional<std::string>& value() const { return value_; }

  private:
    std::optional<std::string> value_;
};

// True when both URLs parse and name the same host (case-insensitive) and the same port (the
// scheme's default when none is written).
bool same_host(std::string_view a, std::string_view b);

}  // namespace velutone::net
