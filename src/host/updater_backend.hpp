// The update module behind the updater plugin's `Backend` interface.
//
// Threads: as `Backend` (blocking calls, each on a thread of its own).
#pragma once

#include "host/updater.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace velutone::host::updater {

// A backend over update::Updater. The endpoints are asked in order until one answers (an update
// or none); the last one's error is the answer when none does. An update replaces `executable`.
// `ca_bundle`: PEM file of trusted CAs for the update host, empty for the system store.
std::unique_ptr<Backend> make_update_backend(const Settings& settings, const std::string& ca_bundle,
                                             const std::filesystem::path& executable);

// The installed file of the running program. Resolve it before an update replaces the file: a
// replaced executable's /proc/self/exe names the old, deleted one. Empty when it cannot be read.
std::filesystem::path running_executable();

}  // namespace velutone::host::updater
