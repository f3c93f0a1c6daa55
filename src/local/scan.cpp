/*
 * Lists one folder's audio files. Each entry that is a regular file with an extension in a listed
 * class becomes a LocalTrack, with its path and name converted lossily to UTF-8. The list is
 * sorted by file name, and to_json gives one track's object for the page.
 */
#include "local/scan.hpp"

#include <algorithm>
#include <system_error>

#include "local/formats.hpp"
#include "log.hpp"

namespace velutone::local {

nlohmann::ordered_json to_json(const LocalTrack& track) {
    nlohmann::ordered_json j;
    j["path"] = track.path;
    j["filename"] = track.filename;
    j["extension"] = track.extension;
    j["is_lossless"] = track.is_lossless;
    j["is_lossy_warning"] = track.is_lossy_warning;
    j["kammerton"] = nullptr;
    return j;
}

std::vector<LocalTrack> scan_directory(const std::filesystem::path& folder) {
    std::vector<LocalTrack> tracks;
    std::error_code ec;
    // Errors go into ec instead of throwing. An unreadable folder yields an empty list, and a
    // failure mid-listing keeps the tracks found so far.
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path path = folder / it->path().filename();
        std::error_code type_ec;
        if (!std::filesystem::is_regular_file(path, type_ec))
            continue;  // follows links
        const auto ext = file_extension(path);
        if (!ext)
            continue;
        const std::string lower = to_lower_ascii(*ext);
        const FormatClass cls = classify(lower);
        if (cls == FormatClass::Other)
            continue;
        tracks.push_back(LocalTrack{
            .path = utf8_lossy(path.native()),
            .filename = utf8_lossy(path.filename().native()),
            .extension = lower,
            .is_lossless = cls == FormatClass::Lossless,
            .is_lossy_warning = cls == FormatClass::Lossy,
        });
    }
    // Different names can become equal after U+FFFD replacement; the stable sort keeps such
    // entries in directory order.
    std::stable_sort(tracks.begin(), tracks.end(), [](const LocalTrack& a, const LocalTrack& b) {
        return a.filename < b.filename;  // std::string compares bytes as unsigned char
    });
    log::out("[Local] Found {} audio files in {:?}", tracks.size(), folder.native());
    return tracks;
}

}  // namespace velutone::local
