/*
 * Checks the URL helpers in net/url.hpp. url_refusal and refuse_url admit only absolute https URLs
 * and phrase the reason for any other. same_host compares host and port, resolve_url resolves a
 * redirect's reference against the request's URL, and LocationHeader keeps the Location of the
 * latest response from raw header lines. The table-driven tests name each input with SCOPED_TRACE,
 * so a failure shows which one failed.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velutone::net {
namespace {

// The scheme check ignores case, and an unparsable URL is reported as "not a valid URL" followed
// by the parser's message in parentheses.
TEST(UrlRefusal, TakesAbsoluteHttpsUrlsOnly) {
    struct Case {
        std::string url;
        std::optional<std::string> reason;  // nothing: fetched
    };
    const std::string scheme = "only https addresses are allowed";
    const Case cases[] = {
        {"https://127.0.0.1:8443/ondemand/a.flac", std::nullopt},
        {"HTTPS://Station.Example/x?y=1", std::nullopt},
        {"file:///etc/hostname", scheme},
        {"FILE:///etc/hostname", scheme},
        {"ftp://127.0.0.1/x", scheme},
        {"dict://127.0.0.1:2628/d:x", scheme},
        {"gopher://127.0.0.1/1", scheme},
        {"http://127.0.0.1/x", scheme},
        {"etc/hostname", "not a valid URL (Bad scheme)"},
        {"https://[::1", "not a valid URL (Bad IPv6 address)"},
        {"https://", "not a valid URL (No host part in the URL)"},
        {std::string("https://a.example/x\0file:///etc/hostname", 40),
         "not a valid URL (it holds a NUL byte)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_refusal(c.url), c.reason);
    }
}

// The message quotes the URL with control characters written as escapes (a newline as `\n`) and
// appends the reason; an admitted URL gives nullopt.
TEST(UrlRefusal, TheCommandsMessageQuotesTheUrl) {
    EXPECT_EQ(refuse_url("file:///etc/hostname"),
              "Refused URL \"file:///etc/hostname\": only https addresses are allowed");
    EXPECT_EQ(refuse_url("ftp://a\n"),
              "Refused URL \"ftp://a\\n\": not a valid URL (Bad hostname)");
    EXPECT_EQ(refuse_url("https://station.example/a"), std::nullopt);
}

// Host case and an implied 443 do not make hosts differ, while a different port or name does. A
// host is not matched on its prefix or its userinfo, and an unparsable URL is never the same host.
TEST(SameHost, ComparesHostAndPort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"https://u.example/updates/latest.json", "https://u.example/other.json", true},
        {"https://u.example/a", "https://U.EXAMPLE:443/b", true},
        {"https://127.0.0.1:8443/a", "https://127.0.0.1:8443/b?c", true},
        {"https://127.0.0.1:8443/a", "https://127.0.0.1:8444/a", false},
        {"https://127.0.0.1:8443/a", "https://localhost:8443/a", false},
        {"https://u.example/a", "https://u.example.evil/a", false},
        {"https://u.example/a", "https://evil@u.example.evil/a", false},
        {"https://u.example/a", "not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(same_host(c.a, c.b), c.same);
    }
}

// A relative path replaces the last segment, and the base's query is dropped. A scheme-relative
// reference keeps https but not the base's port. resolve_url itself checks no scheme, so a file
// URL comes back unchanged. An unparsable reference gives nullopt.
TEST(ResolveUrl, ResolvesALocationAgainstTheRequestsUrl) {
    struct Case {
        const char* base;
        const char* reference;
        std::optional<std::string> resolved;
    };
    const Case cases[] = {
        {"https://a.example/x/y?q", "/z", "https://a.example/z"},
        {"https://a.example/x/y", "z?page=2", "https://a.example/x/z?page=2"},
        {"https://a.example:8443/x", "//b.example/y", "https://b.example/y"},
        {"https://a.example/x", "file:///etc/hostname", "file:///etc/hostname"},
        {"https://a.example/x", "https://b.example:444/q?r", "https://b.example:444/q?r"},
        {"https://a.example/x", "https://[::1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        EXPECT_EQ(resolve_url(c.base, c.reference), c.resolved);
    }
}

// Lines arrive with their CRLF. The header name is matched without regard to case, and the value
// is trimmed of spaces and tabs.
TEST(LocationHeader, KeepsTheLocationOfTheLatestResponse) {
    LocationHeader h;
    for (const char* line :
         {"HTTP/1.1 302 Found\r\n", "Content-Length: 0\r\n", "location: \t/next \r\n", "\r\n"}) {
        h.take(line);
    }
    EXPECT_EQ(h.value(), "/next");
    // A status line starts a new response and drops the location kept from the previous one.
    h.take("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(h.value(), std::nullopt);
    h.take("Location:   \r\n");
    EXPECT_EQ(h.value(), std::nullopt) << "an empty Location points nowhere";
    // Only a header named exactly Location counts; a longer name ending in it does not.
    h.take("X-Location: /elsewhere\r\n");
    EXPECT_EQ(h.value(), std::nullopt);
}

}  // namespace
}  // namespace velutone::net
