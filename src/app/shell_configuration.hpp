// The application context the host runs with, built from the settings generated at build time
// (cmake/Settings.cmake, config/): product and package, the one window "main", the self-updater's
// plugin settings, the default window icon, the page's files and the permission table of "main".
//
// Threads: `build` runs once, on the configuration thread at start-up; it shares nothing.
#pragma once

#include "host/assets.hpp"
#include "host/context.hpp"

#include <expected>
#include <span>
#include <string>

namespace velutone {

struct ShellConfiguration {
    // Errors name the setting that does not hold (a malformed permission table, a key that is
    // not 152 Base64 characters of a minisign public key, a page missing from the assets).
    static std::expected<host::AppContext, std::string> build(
        std::span<const host::EmbeddedAsset> assets);
};

// A 32 × 32 RGBA default window icon.
host::WindowIcon default_window_icon();

}  // namespace velutone
