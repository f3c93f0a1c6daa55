// Which download URLs reach the station, and only the station: a row's download_url is appended
// to the origin unchanged, so the URL formed from any row must be refused unless its host and
// port are the station's as libcurl reads them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "ondemand/station.hpp"

namespace velutone::ondemand {
namespace {

TEST(DownloadUrl, OnlyAPathOnTheStationIsTaken) {
    struct Case {
        const char* origin;
        std::string row;     // the row's download_url, appended to the origin
        const char* reason;  // nullptr: taken
    };
    constexpr const char* kLoop = "https://127.0.0.1:8443";
    constexpr const char* kNamed = "https://radio.example";
    const Case cases[] = {
        {kLoop, "/ondemand/t.flac", nullptr},
        {kLoop, "/", nullptr},
        {kNamed, "/media/x.flac", nullptr},
        // In the path, an "@", a percent-encoded one and dot segments stay on the station.
        {kLoop, "/x@127.0.0.2:9/y", nullptr},
        {kLoop, "/%40127.0.0.2/%2e%2e/y", nullptr},
        {kLoop, "/a?b=@127.0.0.2#@c", nullptr},
        // What stands before "@" would be user info: the host after it would be fetched.
        {kLoop, "@127.0.0.2:9/media/x.flac", "not a path on the station https://127.0.0.1:8443"},
        {kLoop, ":8443@127.0.0.2/x", "not a path on the station https://127.0.0.1:8443"},
        {kLoop, "0/x", "not a path on the station https://127.0.0.1:8443"},
        {kNamed, ".evil.example/x", "not a path on the station https://radio.example"},
        {kNamed, ":444/x", "not a path on the station https://radio.example"},
        {kNamed, "\\@127.0.0.2/x", "not a path on the station https://radio.example"},
        {kNamed, "%2F@127.0.0.2/x", "not a path on the station https://radio.example"},
        {kNamed, "?@127.0.0.2/x", "not a path on the station https://radio.example"},
        {kNamed, "#@127.0.0.2/x", "not a path on the station https://radio.example"},
        {kNamed, "", "not a path on the station https://radio.example"},
        // Control characters, a space, DEL and a NUL: libcurl does not take the URL at all.
        {kLoop, "/x\r\nHost: 127.0.0.2", "not a valid URL (Bad path)"},
        {kLoop, "/x\ty", "not a valid URL (Bad path)"},
        {kLoop, "/x y", "not a valid URL (Bad path)"},
        {kLoop, "/x\x7f", "not a valid URL (Bad path)"},
        {kLoop, std::string("/x\0@127.0.0.2/", 14), "not a valid URL (it holds a NUL byte)"},
    };
    for (const auto& c : cases) {
        const std::string url = c.origin + c.row;
        SCOPED_TRACE(url);
        const auto refusal = refuse_download_url(url, c.origin);
        if (c.reason == nullptr) {
            EXPECT_EQ(refusal, std::nullopt);
        } else {
            EXPECT_EQ(refusal, fmt::format("Refused download URL {:?}: {}", url, c.reason));
        }
    }
}

}  // namespace
}  // namespace velutone::ondemand
