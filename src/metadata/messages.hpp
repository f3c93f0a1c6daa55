// The messages of the now-playing WebSocket and their strict reader.
//
// Each text frame is one `WsMessage`. Every record may be a JSON object (unknown keys skipped, a
// known key given twice rejects the record) or an array of its values in field order (values may
// be missing only from the end, and only optional ones). A wrong JSON type rejects the record, and
// a rejection rejects every record that holds it, up to the whole frame. Optional fields are
// empty when missing or null; the others must be present and not null.
//
// Pure functions, callable from any thread; error texts name the record ("struct SongData") and
// are for tests only: the feed drops a rejected frame without a word.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace velutone::metadata {

struct SongData {
    std::string artist;
    std::string title;
};

struct NpData {
    SongData song;
};

struct StationUpdate {
    NpData now_playing;
};

struct PubDataInner {
    std::optional<StationUpdate> np;
};

struct PubData {
    PubDataInner data;
};

struct ConnectData {
    std::optional<nlohmann::json> subs;  // any JSON value, held generically
};

struct WsMessage {
    std::optional<ConnectData> connect;
    std::optional<PubData> pub;
};

// Largest frame the feed reads; a longer one ends the connection with a read error. A frame holds
// at most one value per two bytes, so none under the cap is refused for the JSON reader's budget
// of values: a frame too large to read always ends the connection.
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
static_assert((kMaxFrameBytes + 1) / 2 <= json::kMaxValues);

// Reads one frame's text, which must hold exactly one JSON value.
std::expected<WsMessage, std::string> read_ws_message(std::string_view text);

// Reads a `PubData` from a value already parsed (an element of a `publications` array).
std::expected<PubData, std::string> read_pub_data(const json::Value& value);

}  // namespace velutone::metadata
