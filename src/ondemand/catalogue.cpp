/*
 * Reads one catalogue page into records and turns tracks back into JSON. `read_response(body)`
 * parses the text with a vocabulary of just the keys the readers use, then `read_response(Value)`
 * reads the four counts and the rows, each row through `read_row`, whose media go through
 * `read_media` and the lenient `read_custom_fields`. Each reader takes its fields from
 * `json::read_record` by position in its key table, so position i holds the value of the i-th key
 * or null when that key is absent. The first failure is returned and nothing partial is kept.
 * `OnDemandTrack::from` flattens a row, and `to_json` writes tracks out.
 */
#include "ondemand/catalogue.hpp"

#include <array>
#include <utility>

namespace velutone::ondemand {

namespace {

using json::Value;

// Positions matter: `read_response` reads indices 0 to 3 as numbers and index 4 as the rows, so
// reordering this table changes which value fills which member.
constexpr std::array<std::string_view, 5> kResponseFields = {"page", "per_page", "total",
                                                             "total_pages", "rows"};
// `read_row` reads 0 as track_id, 1 as download_url and 2 as media, by index.
constexpr std::array<std::string_view, 3> kRowFields = {"track_id", "download_url", "media"};
// Indices 3 and 4 (album, genre) are optional and 5 is the lenient custom_fields; the rest are
// required.
constexpr std::array<std::string_view, 6> kMediaFields = {"artist", "title", "art",
                                                          "album",  "genre", "custom_fields"};
constexpr std::array<std::string_view, 3> kCustomFields = {"label", "year", "source"};

// Every key that the page's readers look at: what a page holds under any other key is checked
// and dropped while it is parsed.
constexpr auto kPageKeys = json::joined(kResponseFields, kRowFields, kMediaFields, kCustomFields);
constexpr json::Vocabulary kPageVocabulary{kPageKeys, {}};

// A null pointer means the key was absent and becomes a missing-field error naming it; otherwise
// the reader's own result, error included, is returned unchanged.
template <typename T>
std::expected<T, std::string> required(const Value* v, std::string_view name,
                                       std::expected<T, std::string> (*read)(const Value&)) {
    if (v == nullptr) {
        return std::unexpected(json::missing_field(name));
    }
    return read(*v);
}

// Only absence gives the empty string; a value that is present is still read strictly, so a number
// under "album" fails.
std::expected<std::string, std::string> string_or_empty(const Value* v) {
    if (v == nullptr) {
        return std::string();
    }
    return json::read_string(*v);
}

// `find_last` takes the last of repeated keys, which is why a repeated key in custom_fields is no
// error; a missing or non-string member becomes nullopt instead of an error.
std::optional<std::string> string_member(const Value& object, std::string_view key) {
    const Value* v = object.find_last(key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return v->as_string();
}

}  // namespace

OnDemandCustomFields read_custom_fields(const Value& v) {
    if (!v.is_object()) {
        return {};
    }
    return {string_member(v, kCustomFields[0]), string_member(v, kCustomFields[1]),
            string_member(v, kCustomFields[2])};
}

std::expected<OnDemandMedia, std::string> read_media(const Value& v) {
    auto f = json::read_record(v, "OnDemandMedia", kMediaFields);
    if (!f) {
        return std::unexpected(f.error());
    }
    OnDemandMedia media;
    auto artist = required<std::string>((*f)[0], kMediaFields[0], json::read_string);
    auto title = required<std::string>((*f)[1], kMediaFields[1], json::read_string);
    auto art = required<std::string>((*f)[2], kMediaFields[2], json::read_string);
    auto album = string_or_empty((*f)[3]);
    auto genre = string_or_empty((*f)[4]);
    // All five reads run first and are checked in this order, so the reported error is the first
    // failing field: with title missing and art not a string, the title error wins.
    for (auto* text : {&artist, &title, &art, &album, &genre}) {
        if (!*text) {
            return std::unexpected(text->error());
        }
    }
    media.artist = std::move(*artist);
    media.title = std::move(*title);
    media.art = std::move(*art);
    media.album = std::move(*album);
    media.genre = std::move(*genre);
    // Only a missing or null value leaves the optional empty; any other value, even a number,
    // gives present custom fields whose three members are absent.
    if (const Value* custom = (*f)[5]; custom != nullptr && !custom->is_null()) {
        media.custom_fields = read_custom_fields(*custom);
    }
    return media;
}

// Fields are checked in order and reading stops at the first failure, so a row with a bad track_id
// never has its media read.
std::expected<OnDemandRow, std::string> read_row(const Value& v) {
    auto f = json::read_record(v, "OnDemandRow", kRowFields);
    if (!f) {
        return std::unexpected(f.error());
    }
    auto track_id = required<std::string>((*f)[0], kRowFields[0], json::read_string);
    if (!track_id) {
        return std::unexpected(track_id.error());
    }
    auto download_url = required<std::string>((*f)[1], kRowFields[1], json::read_string);
    if (!download_url) {
        return std::unexpected(download_url.error());
    }
    auto media = required<OnDemandMedia>((*f)[2], kRowFields[2], read_media);
    if (!media) {
        return std::unexpected(media.error());
    }
    return OnDemandRow{std::move(*track_id), std::move(*download_url), std::move(*media)};
}

std::expected<OnDemandResponse, std::string> read_response(const Value& v) {
    auto f = json::read_record(v, "OnDemandResponse", kResponseFields);
    if (!f) {
        return std::unexpected(f.error());
    }
    OnDemandResponse response;
    // Same order as `kResponseFields[0..3]`, so the loop pairs each key with its member: i = 2
    // reads "total" into `response.total`.
    std::uint32_t* numbers[] = {&response.page, &response.per_page, &response.total,
                                &response.total_pages};
    for (std::size_t i = 0; i < 4; ++i) {
        auto n = required<std::uint32_t>((*f)[i], kResponseFields[i], json::read_u32);
        if (!n) {
            return std::unexpected(n.error());
        }
        *numbers[i] = *n;
    }
    const Value* rows = (*f)[4];
    if (rows == nullptr) {
        return std::unexpected(json::missing_field(kResponseFields[4]));
    }
    if (!rows->is_array()) {
        return std::unexpected("invalid type: " + json::describe(*rows) + ", expected a sequence");
    }
    // One bad row makes the whole page fail; rows read before it are discarded with the response.
    response.rows.reserve(rows->items().size());
    for (const Value& item : rows->items()) {
        auto row = read_row(item);
        if (!row) {
            return std::unexpected(row.error());
        }
        response.rows.push_back(std::move(*row));
    }
    return response;
}

std::expected<OnDemandResponse, std::string> read_response(std::string_view body) {
    // A parse error, such as a second value after the first, is returned before any field is read.
    auto doc = json::parse(body, kPageVocabulary);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    return read_response(*doc);
}

// The path is appended to the origin with no separator, so origin "O" and path "/dl/7" give
// "O/dl/7".
OnDemandTrack OnDemandTrack::from(OnDemandRow row, std::string_view origin) {
    OnDemandTrack track;
    track.track_id = std::move(row.track_id);
    track.download_url = std::string(origin) + row.download_url;
    track.art = std::move(row.media.art);
    track.artist = std::move(row.media.artist);
    track.title = std::move(row.media.title);
    track.album = std::move(row.media.album);
    track.genre = std::move(row.media.genre);
    // Without custom fields, label, year and source stay nullopt, which `to_json` writes as null.
    if (row.media.custom_fields) {
        track.label = std::move(row.media.custom_fields->label);
        track.year = std::move(row.media.custom_fields->year);
        track.source = std::move(row.media.custom_fields->source);
    }
    return track;
}

nlohmann::ordered_json to_json(const OnDemandTrack& t) {
    auto optional_text = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    // ordered_json keeps insertion order, so the keys come out in the order they are assigned
    // below.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["track_id"] = t.track_id;
    j["download_url"] = t.download_url;
    j["art"] = t.art;
    j["artist"] = t.artist;
    j["title"] = t.title;
    j["album"] = t.album;
    j["genre"] = t.genre;
    j["label"] = optional_text(t.label);
    j["year"] = optional_text(t.year);
    j["source"] = optional_text(t.source);
    return j;
}

nlohmann::ordered_json to_json(const std::vector<OnDemandTrack>& tracks) {
    // Built as an explicit array, so no tracks give `[]` rather than null.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& t : tracks) {
        array.push_back(to_json(t));
    }
    return array;
}

}  // namespace velutone::ondemand
