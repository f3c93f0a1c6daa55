// The application context the host runs with: settings, the one window, plugin settings, the
// page's files and the permission table. Built once before the event loop starts and read-only
// from then on.
//
// Threads: built on any thread; afterwards shared read-only by all of the host's threads.
#pragma once

#include "host/assets.hpp"
#include "host/permissions.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velutone::host {

struct WindowConfig {
    std::string label;
    std::string url;  // path of the page in the assets, e.g. "/index.html"
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::optional<int> max_width;  // none: no limit
    std::optional<int> max_height;
    bool resizable = true;
};

struct PackageInfo {
    std::string product_name;
    std::string version;
    std::string description;
    std::string package_name;
    std::vector<std::string> authors;
};

// A 32 × 32 RGBA image, rows top to bottom.
using WindowIcon = std::array<std::uint8_t, 32 * 32 * 4>;

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;  // created in this order when the loop is ready
    std::vector<std::string> bundle_icons;
    nlohmann::json plugins = nlohmann::json::object();  // settings per plugin name
    PackageInfo package;
    WindowIcon default_icon{};
    AssetTable assets;
    PermissionTable permissions;  // of window `permissions.window()`
};

}  // namespace velutone::host
