// Atomic replacement of the installed executable by a verified package.
//
// The new contents are written to a fresh file beside the target (same folder, so the rename
// stays on one file system), given the target's permission bits, flushed to disk, and renamed over
// the target; then the folder is flushed. At every moment the target's path names either the old
// file whole or the new one whole; a failure before the rename removes the new file and leaves
// the old one untouched. A symbolic link as target is followed: the file it names is replaced.
//
// Threads: blocking file I/O on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace velutone::update {

// Error: "cannot install the update to PATH: WHAT: REASON".
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> contents);

}  // namespace velutone::update
