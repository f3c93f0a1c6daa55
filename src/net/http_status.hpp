// The standard reason phrases of HTTP status codes (the IANA registry), for messages that show a
// status as "401 Unauthorized". Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace velutone::net {

// The phrase for `code`, or "<unknown status code>" for a code without one.
std::string_view reason_phrase(long code);

// "{code} {phrase}".
std::string status_text(long code);

}  // namespace velutone::net
