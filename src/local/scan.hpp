// Listing of a folder of the user's own audio files.
//
// Threads: any; the calls block on the file system.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velutone::local {

// One audio file found by a scan. A scan never fills the analysis; the page adds it.
struct LocalTrack {
    std::string path;       // folder joined with the entry name, invalid UTF-8 replaced by U+FFFD
    std::string filename;   // last component of `path`, same replacement
    std::string extension;  // lower-cased
    bool is_lossless = false;
    bool is_lossy_warning = false;
};

// Compact JSON object with the keys path, filename, extension, is_lossless, is_lossy_warning,
// kammerton (always null here) in this order.
nlohmann::ordered_json to_json(const LocalTrack& track);

// Regular files (after following links) of `folder`, one level deep, whose extension is in a
// listed class, sorted by the UTF-8 bytes of `filename` (stable). A folder that cannot be listed
// gives an empty list. Prints "[Local] Found {} audio files in {:?}".
std::vector<LocalTrack> scan_directory(const std::filesystem::path& folder);

}  // namespace velutone::local
