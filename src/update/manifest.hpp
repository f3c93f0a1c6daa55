// The release manifest that the update endpoint serves, read strictly.
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2026-03-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "untrusted comment: ..."}}}
//
// `version` (a semantic version) and `platforms` (an object) are required; `notes` and `pub_date`
// are strings, null or absent. An entry of `platforms` has a string `url` and a string
// `signature` (the text of a minisign signature file); entries for other platforms are ignored,
// as are unknown keys. Duplicate keys anywhere, bodies over 64 KiB and nesting deeper than 16 are
// refused.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "update/semver.hpp"

namespace velutone::update {

inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

struct PackageEntry {
    std::string url;
    std::string signature;
};

struct Manifest {
    std::string version_text;
    Semver version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<PackageEntry> package;  // the entry for kPlatform, when the manifest has one
};

// Errors start with "the release manifest " and name what is wrong: "is not valid JSON: ...",
// "is not a JSON object", "has a duplicate key \"K\"", "has no string \"version\"",
// "has an invalid version: ...", "has a non-string \"notes\"", ...
std::expected<Manifest, std::string> parse_manifest(std::string_view body);

}  // namespace velutone::update
