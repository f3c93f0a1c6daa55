/*
 * Reads the release manifest in layers. parse_strict parses the JSON while a parser callback
 * rejects duplicate keys and excess nesting, string_member fetches required or optional string
 * fields, and package_entry picks this platform's entry. parse_manifest checks the size and then
 * runs these steps in order; the first error ends the parse, and fail prefixes its text.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace velutone::update {
namespace {

using nlohmann::json;

constexpr int kMaxDepth = 16;

std::unexpected<std::string> fail(std::string_view what) {
    return std::unexpected(fmt::format("the release manifest {}", what));
}

// Parses `body`, refusing duplicate keys and deep nesting (nlohmann keeps the last duplicate
// silently, so the keys of each open object are tracked in the parser callback).
std::expected<json, std::string> parse_strict(std::string_view body) {
    // One key set per object being parsed, innermost last: {"a":1,"b":{"a":2}} passes, while
    // {"a":1,"a":2} fails.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> problem;
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
        // Refusing an event makes the parser discard that value; once a problem is recorded, every
        // later event is refused as well, and only the first problem is reported.
        if (problem) {
            return false;
        }
        if (depth > kMaxDepth) {
            problem = fmt::format("is nested deeper than {} levels", kMaxDepth);
            return false;
        }
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                // A false second member from insert means the key was already seen in this object.
                if (!open_objects.back().insert(parsed.get<std::string>()).second) {
                    problem = fmt::format("has a duplicate key {:?}", parsed.get<std::string>());
                    return false;
                }
                break;
            default:
                break;
        }
        return true;
    };
    // With exceptions off, a syntax error or a refused top-level value yields a discarded value
    // instead of a throw.
    json value = json::parse(body.begin(), body.end(), callback, /*allow_exceptions=*/false);
    // The callback's own reason is checked first, so it wins over the generic "is not valid JSON".
    if (problem) {
        return fail(*problem);
    }
    if (value.is_discarded()) {
        return fail("is not valid JSON");
    }
    return value;
}

// A string member, or an error naming it. `optional` members may also be null or absent.
std::expected<std::optional<std::string>, std::string> string_member(const json& object,
                                                                     std::string_view key,
                                                                     std::string_view where,
                                                                     bool optional) {
    const auto it = object.find(key);
    // Absent and null are treated alike: an optional member gives nullopt, and a required one
    // gives an error such as: has no string "url" for linux-x86_64.
    if (it == object.end() || it->is_null()) {
        if (optional) {
            return std::nullopt;
        }
        return fail(fmt::format("has no string {:?}{}", key, where));
    }
    if (!it->is_string()) {
        return fail(fmt::format("has a non-string {:?}{}", key, where));
    }
    return it->get<std::string>();
}

std::expected<std::optional<PackageEntry>, std::string> package_entry(const json& root) {
    const auto platforms = root.find("platforms");
    // platforms is required even when it holds no entry for this platform.
    if (platforms == root.end() || !platforms->is_object()) {
        return fail("has no object \"platforms\"");
    }
    const auto entry = platforms->find(kPlatform);
    if (entry == platforms->end()) {
        // A missing entry for this platform is not an error; the manifest then simply has no
        // package.
        return std::nullopt;
    }
    const std::string where = fmt::format(" for {}", kPlatform);
    if (!entry->is_object()) {
        return fail(fmt::format("has a non-object entry{}", where));
    }
    auto url = string_member(*entry, "url", where, false);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto signature = string_member(*entry, "signature", where, false);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // Both members were read as required, so the inner optionals hold values here.
    return PackageEntry{std::move(**url), std::move(**signature)};
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
    // The size limit is checked before any parsing starts.
    if (body.size() > kMaxManifestBytes) {
        return fail(fmt::format("is larger than {} bytes", kMaxManifestBytes));
    }
    auto root = parse_strict(body);
    if (!root) {
        return std::unexpected(root.error());
    }
    if (!root->is_object()) {
        return fail("is not a JSON object");
    }
    Manifest m;
    auto version = string_member(*root, "version", "", false);
    if (!version) {
        return std::unexpected(version.error());
    }
    m.version_text = std::move(**version);
    // The version text is kept as written, alongside its parsed form.
    auto semver = parse_semver(m.version_text);
    if (!semver) {
        return fail(fmt::format("has an invalid version: {}", semver.error()));
    }
    m.version = std::move(*semver);
    auto notes = string_member(*root, "notes", "", true);
    if (!notes) {
        return std::unexpected(notes.error());
    }
    m.notes = std::move(*notes);
    auto pub_date = string_member(*root, "pub_date", "", true);
    if (!pub_date) {
        return std::unexpected(pub_date.error());
    }
    m.pub_date = std::move(*pub_date);
    auto package = package_entry(*root);
    if (!package) {
        return std::unexpected(package.error());
    }
    m.package = std::move(*package);
    return m;
}

}  // namespace velutone::update
