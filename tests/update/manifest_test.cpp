/*
 * Tests parse_manifest on release manifest JSON: it must read version, notes, pub_date and the
 * linux-x86_64 package entry, pass over unknown keys and other platforms, and turn each malformed
 * body into one fixed error text, including duplicate keys, nesting deeper than 16 levels and
 * bodies over kMaxManifestBytes.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velutone::update {
namespace {

// The same text as the linux-x86_64 signature in ReadsEveryField once its JSON \n escapes become
// real line ends.
const std::string kSignature = "untrusted comment: x\nRUQ...\ntrusted comment: y\nAAA...\n";

TEST(Manifest, ReadsEveryField) {
    const std::string body =
        R"({"version":"1.2.0-rc.1","notes":"Neue Töne","pub_date":"2026-03-01T12:00:00Z",
        "platforms":{"darwin-aarch64":{"url":"https://u/mac","signature":"s"},
                     "linux-x86_64":{"url":"https://updates.example/velutone","signature":"untrusted comment: x\nRUQ...\ntrusted comment: y\nAAA...\n","extra":1}},
        "unknown":[1,2,3]})";
    // The darwin-aarch64 entry and the "unknown" and "extra" keys are there only to be passed
    // over.
    auto m = parse_manifest(body);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->version_text, "1.2.0-rc.1");
    // The version text is also parsed as a semantic version, while version_text keeps the
    // prerelease tag.
    EXPECT_EQ(m->version.minor, 2u);
    EXPECT_EQ(m->notes, "Neue Töne");
    EXPECT_EQ(m->pub_date, "2026-03-01T12:00:00Z");
    ASSERT_TRUE(m->package.has_value());
    EXPECT_EQ(m->package->url, "https://updates.example/velutone");
    EXPECT_EQ(m->package->signature, kSignature);
}

TEST(Manifest, OptionalFieldsMayBeNullOrAbsent) {
    // A null notes counts as absent, and an empty platforms object is valid but yields no package.
    auto m = parse_manifest(R"({"version":"2.0.0","notes":null,"platforms":{}})");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->notes, std::nullopt);
    EXPECT_EQ(m->pub_date, std::nullopt);
    EXPECT_EQ(m->package, std::nullopt);
}

TEST(Manifest, RefusesMalformedManifests) {
    // A valid platforms member spliced into most cases, so each body fails for one reason only.
    const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://u","signature":"s"}})";
    struct Case {
        std::string body;
        std::string error;
    };
    // The third body lacks the outer closing brace and the fourth has text after it, both invalid
    // JSON; a null version counts as missing, a number as non-string, and twenty nested brackets
    // exceed the 16-level limit.
    const Case cases[] = {
        {"<html>Bad gateway</html>", "the release manifest is not valid JSON"},
        {"", "the release manifest is not valid JSON"},
        {R"({"version":"2.0.0",)" + entry, "the release manifest is not valid JSON"},
        {R"({"version":"2.0.0",)" + entry + "} trailing", "the release manifest is not valid JSON"},
        {R"(["2.0.0"])", "the release manifest is not a JSON object"},
        {R"("2.0.0")", "the release manifest is not a JSON object"},
        {"{" + entry + "}", "the release manifest has no string \"version\""},
        {R"({"version":null,)" + entry + "}", "the release manifest has no string \"version\""},
        {R"({"version":2,)" + entry + "}", "the release manifest has a non-string \"version\""},
        {R"({"version":"v2.0.0",)" + entry + "}",
         "the release manifest has an invalid version: invalid semantic version \"v2.0.0\""},
        {R"({"version":"2.0.0","notes":["a"],)" + entry + "}",
         "the release manifest has a non-string \"notes\""},
        {R"({"version":"2.0.0","pub_date":1700000000,)" + entry + "}",
         "the release manifest has a non-string \"pub_date\""},
        {R"({"version":"2.0.0"})", "the release manifest has no object \"platforms\""},
        {R"({"version":"2.0.0","platforms":[]})",
         "the release manifest has no object \"platforms\""},
        {R"({"version":"2.0.0","platforms":{"linux-x86_64":"https://u"}})",
         "the release manifest has a non-object entry for linux-x86_64"},
        {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
         "the release manifest has no string \"url\" for linux-x86_64"},
        {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://u","signature":7}}})",
         "the release manifest has a non-string \"signature\" for linux-x86_64"},
        {R"({"version":"2.0.0","version":"3.0.0",)" + entry + "}",
         "the release manifest has a duplicate key \"version\""},
        {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://a","url":"https://b","signature":"s"}}})",
         "the release manifest has a duplicate key \"url\""},
        {R"({"version":"2.0.0",)" + entry + R"(,"x":)" + std::string(20, '[') +
             std::string(20, ']') + "}",
         "the release manifest is nested deeper than 16 levels"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.body);
        ASSERT_FALSE(m.has_value()) << c.body;
        EXPECT_EQ(m.error(), c.error) << c.body;
    }
}

TEST(Manifest, SameKeyInDifferentObjectsIsNoDuplicate) {
    // "version" also appears as a number inside "a", which passes: duplicates are checked per
    // object and only the top-level version is read.
    auto m = parse_manifest(
        R"({"version":"2.0.0","a":{"version":1},"platforms":{"linux-x86_64":{"url":"https://u","signature":"s"}}})");
    EXPECT_TRUE(m.has_value()) << m.error();
}

TEST(Manifest, RefusesBodiesOverTheLimit) {
    std::string body = R"({"version":"2.0.0","platforms":{},"notes":")";
    // The notes string alone is kMaxManifestBytes long, so the still-valid body exceeds the limit
    // by its JSON wrapper; the message names 65536.
    body += std::string(kMaxManifestBytes, 'x') + "\"}";
    auto m = parse_manifest(body);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "the release manifest is larger than 65536 bytes");
}

}  // namespace
}  // namespace velutone::update
