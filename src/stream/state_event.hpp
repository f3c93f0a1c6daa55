// The event that tells the page what the live stream does: "stream-state" with
//   {"state":"playing","message":null}   sent by a start right before its decode thread runs;
//   {"state":"ended","message":REASON}   sent once when the decode thread ends by itself (the end
//                                        of the body, a stall, a body or decoding error), never
//                                        after a stop or a later start.
// A stream's "ended" always reaches the page before the next stream's "playing" (see
// `tell_end_by_itself`), so the page can tell an old stream's end from the new one's.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velutone::stream {

inline constexpr char kStateEvent[] = "stream-state";

inline nlohmann::json playing_state() {
    return {{"state", "playing"}, {"message", nullptr}};
}

inline nlohmann::json ended_state(const std::string& reason) {
    return {{"state", "ended"}, {"message", reason}};
}

}  // namespace velutone::stream
