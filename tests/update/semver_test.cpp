/*
 * Checks parse_semver against the semantic-versioning grammar and compare against its precedence
 * rules, using only the two public calls. Parsing must split the core numbers, the dot-separated
 * prerelease identifiers and the raw build text. Every rejected input must also yield one fixed
 * error message that quotes the input. Ordering is checked over every pair of a sorted list, and
 * build metadata must never change the result.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velutone::update {
namespace {

TEST(Semver, ParsesEveryPart) {
    auto v = parse_semver("12.0.345-rc.1.x-y+build.7");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->major, 12u);
    EXPECT_EQ(v->minor, 0u);
    EXPECT_EQ(v->patch, 345u);
    EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v->build, "build.7");
    // 18446744073709551615 is the largest value an unsigned 64-bit integer holds; the next test
    // refuses one more than it.
    EXPECT_TRUE(parse_semver("18446744073709551615.0.0").has_value());
}

TEST(Semver, RefusesWhatTheGrammarDoesNotAllow) {
    for (const char* text : {"",         "1",
                             "1.0",      "1.0.0.0",
                             "v1.0.0",   " 1.0.0",
                             "1.0.0 ",   "01.0.0",
                             "1.00.0",   "1.0.01",
                             "1.0.0-",   "1.0.0-rc..1",
                             "1.0.0-01", "1.0.0-rc.01",
                             "1.0.0+",   "1.0.0+a..b",
                             "1.0.0-ä",  "1.0.0-rc_1",
                             "-1.0.0",   "1.-0.0",
                             "a.b.c",    "18446744073709551616.0.0",
                             "1.0.0+b+c"}) {
        auto v = parse_semver(text);
        EXPECT_FALSE(v.has_value()) << '"' << text << '"';
        if (!v) {
            // The message is exact and quotes the raw input, so the empty string gives invalid
            // semantic version "".
            EXPECT_EQ(v.error(), "invalid semantic version \"" + std::string(text) + "\"");
        }
    }
    // Leading zeros are allowed in build metadata and in alphanumeric prerelease identifiers.
    EXPECT_TRUE(parse_semver("1.0.0-0a+001").has_value());
}

// The list covers numeric identifiers ranked numerically (2 before 10), numeric before
// alphanumeric (10 before alpha), a shorter prerelease ranked below a longer one that shares its
// prefix, and any prerelease ranked below its release.
TEST(Semver, OrdersByPrecedence) {
    // Each version ranks strictly below the next one.
    const std::vector<std::string> ascending = {"0.9.9",
                                                "1.0.0-0",
                                                "1.0.0-2",
                                                "1.0.0-10",
                                                "1.0.0-alpha",
                                                "1.0.0-alpha.1",
                                                "1.0.0-alpha.beta",
                                                "1.0.0-beta",
                                                "1.0.0-beta.2",
                                                "1.0.0-beta.11",
                                                "1.0.0-rc.1",
                                                "1.0.0",
                                                "1.0.1-rc.1",
                                                "1.0.1",
                                                "1.0.2",
                                                "1.0.10",
                                                "1.1.0",
                                                "1.10.0",
                                                "2.0.0",
                                                "10.0.0",
                                                "18446744073709551615.0.0"};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            const auto a = parse_semver(ascending[i]);
            const auto b = parse_semver(ascending[j]);
            ASSERT_TRUE(a && b);
            // Both loops run over all pairs, including i equal to j, so one expectation checks
            // equality, both directions of each inequality and transitivity across the list.
            EXPECT_EQ(compare(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
        }
    }
}

TEST(Semver, IgnoresBuildMetadataInTheOrder) {
    // Build metadata differs or is missing on one side, yet the order must be equal, not merely
    // not less.
    EXPECT_EQ(compare(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")),
              std::strong_ordering::equal);
    EXPECT_EQ(compare(*parse_semver("1.0.0-rc.1+z"), *parse_semver("1.0.0-rc.1")),
              std::strong_ordering::equal);
}

}  // namespace
}  // namespace velutone::update
