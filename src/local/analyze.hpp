// Concert-pitch analysis of one of the user's own files, choosing the reader by extension: lossy
// files are refused, m4a/aac go through the asset reader (first ten seconds), everything else
// through the container and codec library (ten seconds around the middle when the length is
// known).
//
// Threads: any; blocks for the whole analysis. Meant for the runtime's pool for blocking work.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "pitch/analyzer.hpp"

namespace velutone::local {

// Errors: "Lossy format ({}) not supported — please re-rip as FLAC or WAV" with the extension as
// written; the asset reader's opening messages; the analyser's messages (a failure of the
// container path is also printed as "[Local] Analyzer failed: {}" on standard error).
std::expected<pitch::KammertonResult, std::string> analyze_track(const std::filesystem::path& path);

}  // namespace velutone::local
