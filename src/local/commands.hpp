// The own-music commands that need no session: the folder scan and the analysis of one file.
//
// Threads: runtime workers. The scan blocks its worker while it lists the folder; the analysis
// runs on the runtime's pool for blocking work, in a thread of its own at a lower CPU priority
// (nice +10, which the analyser's own threads inherit) so that playback keeps the CPU it needs.
#pragma once

#include <string>

#include "command_context.hpp"
#include "runtime/runtime.hpp"

namespace velutone::local {

// A JSON array of the folder's LocalTrack records, or "Directory not found" when `path` cannot
// be examined (a path to a file answers an empty array).
runtime::Task<CommandResult> scan_local_directory(CommandContext& context, std::string path);

// The file's KammertonResult, or the analysis's message.
runtime::Task<CommandResult> analyze_local_track(CommandContext& context, std::string path);

}  // namespace velutone::local
