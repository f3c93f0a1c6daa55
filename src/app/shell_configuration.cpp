#include "app/shell_configuration.hpp"

#include "build_settings.hpp"
#include "update/minisign.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

namespace velutone {
namespace {

// The key is Base64 of the signing tool's two-line public-key file (152 characters).
std::expected<void, std::string> check_public_key(std::string_view key) {
    // The length is checked before parsing, so a key of the wrong size fails with its character
    // count.
    if (key.size() != 152)
        return std::unexpected(fmt::format("updater key: {} characters, not 152", key.size()));
    if (auto parsed = update::parse_public_key(key); !parsed)
        return std::unexpected(parsed.error());
    return {};
}

host::WindowConfig main_window() {
    return host::WindowConfig{
        .label = build::kWindowLabel,
        .url = build::kWindowUrl,
        .title = build::kProductName,
        .width = build::kWindowWidth,
        .height = build::kWindowHeight,
        .min_width = build::kWindowMinWidth,
        .min_height = build::kWindowMinHeight,
    };
}

}  // namespace

// Draws a 32 by 32 icon with four bytes per pixel, row by row.
host::WindowIcon default_window_icon() {
    // A green ring on the page's dark background.
    host::WindowIcon icon{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Distance of the pixel from the centre (15.5, 15.5); for example, pixel (15, 5) gives
            // about 10.5, which lies inside the ring band from 9.5 to 13.5.
            const double r = std::hypot(x - 15.5, y - 15.5);
            const bool ring = r > 9.5 && r < 13.5;
            // Pixel (x, y) starts at byte (y * 32 + x) * 4, so pixel (1, 0) starts at byte 4.
            auto* px = &icon[static_cast<std::size_t>((y * 32 + x) * 4)];
            px[0] = ring ? 0x5f : 0x0a;
            px[1] = ring ? 0xb8 : 0x0c;
            px[2] = ring ? 0x7a : 0x0f;
            // Pixels farther than 15.5 from the centre are fully transparent, which leaves the
            // corners clear and the icon round.
            px[3] = r < 15.5 ? 0xff : 0x00;
        }
    }
    return icon;
}

std::expected<host::AppContext, std::string> ShellConfiguration::build(
    std::span<const host::EmbeddedAsset> assets) {
    auto permissions = host::PermissionTable::from_json(build::kMainWindowPermissions);
    if (!permissions)
        return std::unexpected(permissions.error());
    // The table has to be the one for the window this context creates.
    if (permissions->window() != build::kWindowLabel)
        return std::unexpected("permissions: not the table of window " +
                               std::string(build::kWindowLabel));
    if (auto key = check_public_key(build::kUpdatePubkey); !key)
        return std::unexpected(key.error());
    if (!std::string_view(build::kUpdateEndpoint).starts_with("https://"))
        return std::unexpected("updater endpoint: not an HTTPS URL");

    host::AppContext context{
        .product_name = build::kProductName,
        .version = build::kVersion,
        .identifier = build::kIdentifier,
        .windows = {main_window()},
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"},
        .plugins = {{"updater",
                     {{"endpoints", nlohmann::json::array({build::kUpdateEndpoint})},
                      {"pubkey", build::kUpdatePubkey},
                      {"windows", {{"installMode", "passive"}}}}}},
        .package = {.product_name = build::kProductName,
                    .version = build::kVersion,
                    .description = build::kDescription,
                    .package_name = build::kPackageName,
                    .authors = {build::kAuthors}},
        .default_icon = default_window_icon(),
        .assets = host::AssetTable(assets),
        .permissions = std::move(*permissions),
    };
    // The window's URL must match an embedded asset, or the build fails here.
    if (context.assets.find(context.windows.front().url) == nullptr)
        return std::unexpected("the page " + context.windows.front().url + " is not embedded");
    return context;
}

}  // namespace velutone
