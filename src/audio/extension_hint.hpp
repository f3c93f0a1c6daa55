// The container hint taken from a file name: its extension as written, without the dot.
//
// Threads: any; pure.
#pragma once

#include <filesystem>
#include <string>

namespace velutone::audio {

// The extension of `path`'s file name as written (not lower-cased, without the dot); "flac" when
// the name has no extension or the extension is not valid UTF-8.
std::string extension_hint_as_written(const std::filesystem::path& path);

}  // namespace velutone::audio
