/*
 * Checks that in_scope passes a URL to the system only when its scheme, matched
 * case-insensitively, is listed; scheme-relative, schemeless, malformed, empty and NUL-bearing
 * URLs are refused.
 */
#include "host/opener.hpp"

#include <gtest/gtest.h>

namespace velutone::host::opener {
namespace {

TEST(Opener, HandsOnlyTheListedSchemesToTheSystem) {
    const std::vector<std::string> schemes{"mailto", "tel", "http", "https"};
    // The NUL case is built with an explicit length of 20 so the NUL byte and the "x" after it
    // stay inside the view.
    const std::pair<std::string_view, bool> cases[] = {
        {"https://orvenna.example/player", true},
        {"HTTP://orvenna.example/", true},
        {"mailto:studio@orvenna.example", true},
        {"tel:+49301234567", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://orvenna.example/", false},
        {"velutone://localhost/index.html", false},
        {"//orvenna.example/", false},
        {"orvenna.example", false},
        {"http://[::1/", false},
        {std::string_view("https://a.example/\0x", 20), false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(in_scope(url, schemes), allowed) << url;
}

}  // namespace
}  // namespace velutone::host::opener
