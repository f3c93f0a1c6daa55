// The self-updater: asks the release manifest whether a newer release exists, downloads its
// package with progress events, verifies its minisign signature against the configured key and
// replaces the installed executable with it. Relaunching is not its work: the page asks the
// process control for it once the installation has completed.
//
// The package for linux-x86_64 is the new executable itself, signed as it is.
//
// Threads: `check` and `download_and_install` block the calling thread on the network and the
// disk for as long as the update host takes (run each on a thread of its own); the progress
// handler runs on that thread. An `Updater` is
// immutable after construction, so several calls may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/manifest.hpp"

namespace velutone::update {

inline constexpr std::size_t kMaxPackageBytes = 256 * 1024 * 1024;

struct UpdaterSettings {
    std::string endpoint;         // the release manifest; must be https
    std::string public_key;       // Base64 of the two-line minisign public key file
    std::string current_version;  // the running release, a semantic version
    std::string ca_bundle;        // PEM file of trusted CAs; empty: the system store
};

// A newer release that `check` offers.
struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    PackageEntry package;
};

struct DownloadEvent {
    enum class Kind { started, progress, finished };
    Kind kind = Kind::started;
    std::optional<std::uint64_t> content_length;  // started: the total length when known
    std::uint64_t chunk_length = 0;               // progress: bytes of this chunk
};
using ProgressHandler = std::function<void(const DownloadEvent&)>;

class Updater {
  public:
    // `executable` is the installed file that an update replaces (resolve it before any update
    // is installed: a replaced running executable's /proc/self/exe names the old, deleted file).
    Updater(UpdaterSettings settings, std::filesystem::path executable);

    // An update when the manifest's version is greater than the current one; nothing for a 204
    // answer or an equal or lower version. The manifest is asked of the endpoint's host only: a
    // redirect elsewhere is refused. Errors: "no update endpoint is configured", "the
    // update endpoint is not an HTTPS address: URL", "the update server answered HTTP N",
    // transport errors (https_get), manifest errors (parse_manifest), "the release manifest has no
    // package for linux-x86_64".
    std::expected<std::optional<Update>, std::string> check() const;

    // Downloads the package (events in order: one started, a progress per chunk, one finished
    // once the body is complete), verifies it and installs it. Nothing is written beside or over
    // the executable unless the signature verifies. Errors: public key and signature errors
    // (minisign.hpp), "the package address is not an HTTPS address: URL", "the package server
    // answered HTTP N", transport errors, install errors (install.hpp).
    std::expected<void, std::string> download_and_install(const Update& update,
                                                          const ProgressHandler& progress) const;

  private:
    std::expected<std::vector<std::uint8_t>, std::string> download(
        const std::string& url, const ProgressHandler& progress) const;

    UpdaterSettings settings_;
    std::filesystem::path executable_;
};

}  // namespace velutone::update
