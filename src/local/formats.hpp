// Extension classes of the user's own files: which are listed by a folder scan, which count as
// lossless, which are refused as lossy, and which go through the asset reader.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velutone::local {

enum class FormatClass {
    Lossless,     // flac, aiff, aif, wav: container and codec library
    Lossy,        // mp3, ogg, opus: listed with a warning, refused for analysis and playback
    AssetReader,  // m4a, aac: the asset reader
    Other,        // not listed; analysed and played through the container and codec library
};

// The part of the file name after its last dot, as written. None when the name has no dot, when
// its only dot is its first character (".flac"), or when the extension is not valid UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);

std::string to_lower_ascii(std::string_view text);

// Class of a lower-cased extension.
FormatClass classify(std::string_view lower_extension);

// The refusal of a lossy file, with the extension as the caller wants it shown.
std::string lossy_refusal(std::string_view extension);

// Replaces bytes that are not valid UTF-8 by U+FFFD, as a lossy conversion does.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace velutone::local
