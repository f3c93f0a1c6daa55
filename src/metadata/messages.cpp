/*
 * Parses one now-playing frame into a `WsMessage`: the text is parsed once against a vocabulary of
 * the keys that matter, then the readers walk the records from the top: `WsMessage`, its optional
 * `connect` and `pub`, and `PubData` down to `SongData`. Each reader gets its record's fields in
 * the order of its key array, so indexes 0 and 1 line up with the keys. The first error an inner
 * reader returns is passed up unchanged and rejects the whole frame. `read_pub_data` is exported
 * so that elements of a `publications` array, which stay generic JSON inside `subs`, can be read
 * later.
 */
#include "metadata/messages.hpp"

#include <array>
#include <utility>

namespace velutone::metadata {

namespace {

using json::Value;
template <typename T>
using Result = std::expected<T, std::string>;
using Key = std::array<std::string_view, 1>;

// Order matters: `read_message_value` reads index 0 as `connect` and index 1 as `pub`.
constexpr std::array<std::string_view, 2> kMessageKeys = {"connect", "pub"};
constexpr Key kConnectKeys = {"subs"};
constexpr Key kPubDataKeys = {"data"};
constexpr Key kPubDataInnerKeys = {"np"};
constexpr Key kStationUpdateKeys = {"now_playing"};
constexpr Key kNpDataKeys = {"song"};
// `read_song` takes index 0 as the artist and index 1 as the title.
constexpr std::array<std::string_view, 2> kSongKeys = {"artist", "title"};

// The keys that the readers look at; `subs` is held whole. What a frame holds under any other key
// is checked and dropped while it is parsed.
constexpr auto kFrameKeys = json::joined(kMessageKeys, kPubDataKeys, kPubDataInnerKeys,
                                         kStationUpdateKeys, kNpDataKeys, kSongKeys);
constexpr json::Vocabulary kFrameVocabulary{kFrameKeys, kConnectKeys};

// The fields of record `name` in `v`; only a repeated known key is an error.
template <std::size_t N>
Result<std::vector<const Value*>> fields_of(const Value& v, std::string_view name,
                                            const std::array<std::string_view, N>& keys) {
    // One slot per key, in the keys' order; the slot of a missing key is null.
    return json::read_record(v, name, keys, json::Duplicates::known_keys);
}

// A missing field becomes `missing_field(key)`. A present one, even null, goes to `read`, which
// then rejects a null by its type check.
template <typename Read>
auto required(const Value* field, std::string_view key, Read read) -> decltype(read(*field)) {
    if (field == nullptr) {
        return std::unexpected(json::missing_field(key));
    }
    return read(*field);
}

// Missing or null gives an empty optional rather than an error. A present value that `read`
// rejects still rejects the record. `T` is the value type of `read`'s result, for example
// `StationUpdate` for `read_station_update`.
template <typename Read>
auto optional(const Value* field, Read read)
    -> Result<std::optional<typename decltype(read(*field))::value_type>> {
    using T = typename decltype(read(*field))::value_type;
    if (field == nullptr || field->is_null()) {
        return std::optional<T>();
    }
    auto value = read(*field);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return std::optional<T>(std::move(*value));
}

Result<SongData> read_song(const Value& v) {
    auto f = fields_of(v, "SongData", kSongKeys);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    // Artist is read before title, so a record with both fields bad reports the artist.
    auto artist = required((*f)[0], kSongKeys[0], json::read_string);
    if (!artist) {
        return std::unexpected(std::move(artist.error()));
    }
    auto title = required((*f)[1], kSongKeys[1], json::read_string);
    if (!title) {
        return std::unexpected(std::move(title.error()));
    }
    return SongData{std::move(*artist), std::move(*title)};
}

// A record of one required field read by `read`.
template <typename Record, typename Read>
Result<Record> read_wrapper(const Value& v, std::string_view name, const Key& key, Read read) {
    auto f = fields_of(v, name, key);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    // The wrapper's only field is required, so the chain from `PubData` down to `SongData` has no
    // empty links.
    auto inner = required((*f)[0], key[0], read);
    if (!inner) {
        return std::unexpected(std::move(inner.error()));
    }
    return Record{std::move(*inner)};
}

Result<NpData> read_np_data(const Value& v) {
    return read_wrapper<NpData>(v, "NpData", kNpDataKeys, read_song);
}

Result<StationUpdate> read_station_update(const Value& v) {
    return read_wrapper<StationUpdate>(v, "StationUpdate", kStationUpdateKeys, read_np_data);
}

Result<PubDataInner> read_pub_data_inner(const Value& v) {
    auto f = fields_of(v, "PubDataInner", kPubDataInnerKeys);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    // A `data` with `np` missing or null is accepted with `np` empty; it carries no song.
    auto np = optional((*f)[0], read_station_update);
    if (!np) {
        return std::unexpected(std::move(np.error()));
    }
    return PubDataInner{std::move(*np)};
}

// `subs` accepts any JSON type; its value is only converted to `nlohmann::json`, not checked.
Result<nlohmann::json> read_generic(const Value& v) {
    return json::to_generic(v);
}

Result<ConnectData> read_connect_data(const Value& v) {
    auto f = fields_of(v, "ConnectData", kConnectKeys);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    auto subs = optional((*f)[0], read_generic);
    if (!subs) {
        return std::unexpected(std::move(subs.error()));
    }
    return ConnectData{std::move(*subs)};
}

Result<WsMessage> read_message_value(const Value& v) {
    auto f = fields_of(v, "WsMessage", kMessageKeys);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    // Both fields are optional, so a frame with neither reads as an empty `WsMessage`, not an
    // error.
    auto connect = optional((*f)[0], read_connect_data);
    if (!connect) {
        return std::unexpected(std::move(connect.error()));
    }
    auto pub = optional((*f)[1], read_pub_data);
    if (!pub) {
        return std::unexpected(std::move(pub.error()));
    }
    return WsMessage{std::move(*connect), std::move(*pub)};
}

}  // namespace

// Declared in the header, which lets `read_message_value` above call it.
std::expected<PubData, std::string> read_pub_data(const json::Value& v) {
    return read_wrapper<PubData>(v, "PubData", kPubDataKeys, read_pub_data_inner);
}

std::expected<WsMessage, std::string> read_ws_message(std::string_view text) {
    // Text that does not parse as exactly one JSON value fails here, before any record is read.
    auto doc = json::parse(text, kFrameVocabulary);
    if (!doc) {
        return std::unexpected(std::move(doc.error()));
    }
    return read_message_value(*doc);
}

}  // namespace velutone::metadata
