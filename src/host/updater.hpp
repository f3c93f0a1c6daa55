// The self-updater as the host's plugin sees it: settings from the configuration and the
// check/download/verify/install work behind a small interface.
//
// `Backend` is implemented by the update module (check the release manifest, download, verify
// the signature, install); `make_backend` is its factory. Its calls block, on the network among
// other things, and each runs on a thread of its own, never on the GTK main thread or on a
// thread that other work shares.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velutone::host::updater {

// The plugin settings under "updater", plus the version of the running program.
struct Settings {
    std::vector<std::string> endpoints;  // release manifest URLs, tried in order
    std::string pubkey;                  // Base64 of the two-line minisign public-key text
    std::string install_mode;            // "passive"
    std::string current_version;         // "1.0.0"
    std::string executable;  // the installed program, resolved at start-up (before any update)
};

// An offered release, newer than the running version.
struct Release {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    nlohmann::json detail;  // what the backend needs to download it (its own form)
};

// Progress of a download, in this order: one Started, Progress per chunk, one Finished.
struct DownloadEvent {
    enum class Kind { Started, Progress, Finished } kind;
    std::optional<std::uint64_t> content_length;  // Started: total bytes when known
    std::uint64_t chunk_length = 0;               // Progress: bytes of this chunk
};

class Backend {
  public:
    virtual ~Backend() = default;
    // The newer release, or none. Errors are the message for the page.
    virtual std::expected<std::optional<Release>, std::string> check() = 0;
    // Downloads, verifies and installs `release`, reporting progress through `on_event` (on the
    // calling thread). Nothing is installed unless the signature verifies.
    virtual std::expected<void, std::string> download_and_install(
        const Release& release, const std::function<void(const DownloadEvent&)>& on_event) = 0;
};

using BackendFactory =
    std::function<std::expected<std::unique_ptr<Backend>, std::string>(const Settings&)>;

// The update module's backend.
std::expected<std::unique_ptr<Backend>, std::string> make_backend(const Settings& settings);

// Reads the settings from the plugin settings object {"endpoints", "pubkey", "windows"}.
std::expected<Settings, std::string> read_settings(const nlohmann::json& plugin_settings,
                                                   const std::string& current_version,
                                                   const std::string& executable);

}  // namespace velutone::host::updater
