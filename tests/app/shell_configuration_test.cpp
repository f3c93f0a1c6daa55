/*
 * Tests ShellConfiguration::build against the embedded assets: the product data, the geometry of
 * the single window, the counts of permissions and icons, the updater plugin's endpoint and public
 * key, the serving of the decompressed page and of every asset, and the failure when the page is
 * absent. Each test builds its own context and stops at once if the build fails, printing the
 * build's error.
 */
#include "app/shell_configuration.hpp"
#include "app/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

namespace velutone {
namespace {

TEST(ShellConfiguration, BuildsTheContextOfTheOneWindow) {
    const auto context = ShellConfiguration::build(EMBEDDED_ASSETS);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->product_name, "Orvenna Velutone");
    EXPECT_EQ(context->version, "1.0.0");
    // The identifier is only required to contain a dot; no fixed value is checked.
    EXPECT_EQ(context->identifier.find('.') != std::string::npos, true);
    ASSERT_EQ(context->windows.size(), 1u);
    const auto& window = context->windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Orvenna Velutone");
    EXPECT_EQ(window.url, "/index.html");
    // Width and height are compared as pairs, so a failure prints both numbers together.
    EXPECT_EQ(std::pair(window.width, window.height), std::pair(480, 720));
    EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(400, 600));
    // Neither a maximum width nor a maximum height may be set, so the window can grow without
    // bound.
    EXPECT_FALSE(window.max_width || window.max_height);
    EXPECT_TRUE(window.resizable);

    EXPECT_EQ(context->package.description, "Orvenna Velutone — Der lebendige Kammerton");
    EXPECT_EQ(context->package.package_name, "orvenna-velutone");
    EXPECT_EQ(context->package.version, "1.0.0");
    EXPECT_EQ(context->permissions.window(), "main");
    EXPECT_EQ(context->permissions.size(), 98u);
    EXPECT_EQ(context->bundle_icons.size(), 5u);
    // The default icon must contain at least one nonzero byte, so an icon buffer of only zeros
    // fails.
    EXPECT_TRUE(std::ranges::any_of(context->default_icon, [](auto b) { return b != 0; }));
}

TEST(ShellConfiguration, UpdaterSettingsCarryTheEndpointAndTheKey) {
    const auto context = ShellConfiguration::build(EMBEDDED_ASSETS);
    ASSERT_TRUE(context) << context.error();
    const auto& updater = context->plugins.at("updater");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    const auto endpoint = updater.at("endpoints")[0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/updates/latest.json")) << endpoint;
    EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
    const auto key = updater.at("pubkey").get<std::string>();
    // The key is 152 Base64 characters; a buffer of the same size is enough, because decoding
    // never yields more bytes than characters.
    ASSERT_EQ(key.size(), 152u);
    std::string text(152, '\0');
    std::size_t length = 0;
    // With no ignored characters, sodium_base642bin returns 0 only when the whole key decodes;
    // length receives the decoded size, to which the text is then trimmed.
    ASSERT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), key.data(),
                          key.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    text.resize(length);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
    // Exactly two newlines match the two-line public key file that the updater's settings expect.
    EXPECT_EQ(std::ranges::count(text, '\n'), 2);
}

TEST(ShellConfiguration, TheEmbeddedPageIsServedDecompressed) {
    const auto context = ShellConfiguration::build(EMBEDDED_ASSETS);
    ASSERT_TRUE(context) << context.error();
    const auto page = context->assets.serve("/index.html");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->mime_type, "text/html");
    const std::string html(page->body.begin(), page->body.end());
    EXPECT_NE(html.find("<div id=\"root\">"), std::string::npos);
    EXPECT_NE(html.find("<title>Orvenna Velutone</title>"), std::string::npos);
    // Every embedded path must be absolute and servable, not only the page.
    for (const auto& asset : EMBEDDED_ASSETS) {
        EXPECT_TRUE(asset.path.starts_with("/")) << asset.path;
        EXPECT_TRUE(context->assets.serve(asset.path)) << asset.path;
    }
}

TEST(ShellConfiguration, APageMissingFromTheAssetsFailsTheBuild) {
    // With no assets at all, build must fail with the page's message instead of yielding a context
    // without a page.
    const auto context = ShellConfiguration::build({});
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), "the page /index.html is not embedded");
}

}  // namespace
}  // namespace velutone
