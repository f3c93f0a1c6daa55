// Records of the station's on-demand catalogue: the strict readers of one catalogue page and the
// record the page receives for each track.
//
// The readers are strict: a record is an object (keys in any order, unknown keys skipped, any
// repeated key rejected) or an array of its values in table order; strings must be JSON strings
// and integers plain non-negative JSON integers up to 4294967295. `custom_fields` is the one
// lenient part: any JSON value, of which only string members `label`, `year` and `source` of an
// object are kept (a repeated key there is no error: the last one counts).
//
// Error texts name the record ("struct OnDemandResponse", "struct OnDemandRow",
// "struct OnDemandMedia"); they stay inside the back end.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace velutone::ondemand {

struct OnDemandCustomFields {
    std::optional<std::string> label;
    std::optional<std::string> year;
    std::optional<std::string> source;
};

struct OnDemandMedia {
    std::string artist;
    std::string title;
    std::string art;
    std::string album;                                  // empty when the catalogue gives none
    std::string genre;                                  // empty when the catalogue gives none
    std::optional<OnDemandCustomFields> custom_fields;  // absent when missing or null
};

struct OnDemandRow {
    std::string track_id;
    std::string download_url;  // a path on the station's host
    OnDemandMedia media;
};

struct OnDemandResponse {
    std::uint32_t page = 0;
    std::uint32_t per_page = 0;
    std::uint32_t total = 0;
    std::uint32_t total_pages = 0;
    std::vector<OnDemandRow> rows;
};

// A track as the page sees and stores it.
struct OnDemandTrack {
    std::string track_id;
    std::string download_url;  // the station's origin followed by the row's path
    std::string art;
    std::string artist;
    std::string title;
    std::string album;
    std::string genre;
    std::optional<std::string> label;
    std::optional<std::string> year;
    std::optional<std::string> source;

    // Moves the row's texts into the track; `origin` is prefixed to the row's download path with
    // nothing inserted between them.
    static OnDemandTrack from(OnDemandRow row, std::string_view origin);
};

// One catalogue page from the whole body text: exactly one JSON value, then only white space.
std::expected<OnDemandResponse, std::string> read_response(std::string_view body);

std::expected<OnDemandResponse, std::string> read_response(const json::Value& v);
std::expected<OnDemandRow, std::string> read_row(const json::Value& v);
std::expected<OnDemandMedia, std::string> read_media(const json::Value& v);
// Never fails on a well-formed value; a value that is not an object gives three absent fields.
OnDemandCustomFields read_custom_fields(const json::Value& v);

// The compact JSON object of a track, keys in declaration order, null for absent texts.
nlohmann::ordered_json to_json(const OnDemandTrack& track);
nlohmann::ordered_json to_json(const std::vector<OnDemandTrack>& tracks);

}  // namespace velutone::ondemand
