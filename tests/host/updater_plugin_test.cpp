/*
 * Checks how the updater plugin turns its JSON settings into a settings record, and how download
 * events are encoded for the page. The first test passes a full settings object together with the
 * current version and executable path, then goes through a table of malformed inputs, each paired
 * with the exact error text read_settings must return. The second test checks to_json for each
 * event kind.
 */
#include "host/updater_plugin.hpp"

#include <gtest/gtest.h>

namespace velutone::host::updater {
namespace {

using nlohmann::json;

TEST(UpdaterPlugin, ReadsItsSettingsStrictly) {
    const auto settings =
        read_settings(json{{"endpoints", {"https://u.example/updates/latest.json"}},
                           {"pubkey", "KEY"},
                           {"windows", {{"installMode", "passive"}}}},
                      "1.0.0", "/opt/velutone/orvenna-velutone");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->endpoints,
              std::vector<std::string>{"https://u.example/updates/latest.json"});
    EXPECT_EQ(settings->pubkey, "KEY");
    // The install mode is read from the nested "windows" object, not from the top level.
    EXPECT_EQ(settings->install_mode, "passive");
    EXPECT_EQ(settings->current_version, "1.0.0");
    EXPECT_EQ(settings->executable, "/opt/velutone/orvenna-velutone");

    // Each case breaks one field only: a case that probes the endpoints gives a valid pubkey, and
    // a case that probes the pubkey gives a valid endpoint. A null json stands for missing plugin
    // settings.
    const std::pair<json, const char*> bad[] = {
        {json(), "updater: no plugin settings"},
        {json{{"pubkey", "K"}}, "updater: `endpoints` must be a non-empty array"},
        {json{{"endpoints", json::array()}, {"pubkey", "K"}},
         "updater: `endpoints` must be a non-empty array"},
        {json{{"endpoints", {1}}, {"pubkey", "K"}}, "updater: an endpoint is not a string"},
        {json{{"endpoints", {"https://u"}}}, "updater: `pubkey` must be a non-empty string"},
        {json{{"endpoints", {"https://u"}}, {"pubkey", ""}},
         "updater: `pubkey` must be a non-empty string"},
    };
    for (const auto& [plugin, error] : bad)
        EXPECT_EQ(read_settings(plugin, "1.0.0", "/x").error(), error);
}

TEST(UpdaterPlugin, DownloadEventsAsThePageReceivesThem) {
    using Kind = DownloadEvent::Kind;
    // Started carries contentLength, written as null when the length is nullopt. Progress carries
    // its third field as chunkLength. Finished has no data member at all.
    EXPECT_EQ(to_json({Kind::Started, 1234, 0}),
              json::parse(R"({"event":"Started","data":{"contentLength":1234}})"));
    EXPECT_EQ(to_json({Kind::Started, std::nullopt, 0}),
              json::parse(R"({"event":"Started","data":{"contentLength":null}})"));
    EXPECT_EQ(to_json({Kind::Progress, std::nullopt, 512}),
              json::parse(R"({"event":"Progress","data":{"chunkLength":512}})"));
    EXPECT_EQ(to_json({Kind::Finished, std::nullopt, 0}), json::parse(R"({"event":"Finished"})"));
}

}  // namespace
}  // namespace velutone::host::updater
