/*
 * URL checks built on libcurl's CURLU parser, each call parsing its own owned handle. `parse`
 * rejects text with a NUL byte or that libcurl refuses, and `part` reads one component back as a
 * plain string, empty on any failure. `url_refusal` and `refuse_url` decide whether a URL may be
 * fetched, `resolve_url` turns a Location reference into an absolute URL, and `same_host` compares
 * host and port. `LocationHeader` keeps the Location of the latest response as header lines arrive
 * one by one.
 */
#include "net/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <memory>

namespace velutone::net {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Yields an owned handle or the parser's error text, so every caller's handle is freed on each
// return path.
std::expected<Url, std::string> parse(std::string_view text) {
    Url url(curl_url());
    if (!url) {
        return std::unexpected(std::string("out of memory"));
    }
    // curl_url_set takes a C string: an embedded NUL would cut the URL short.
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("it holds a NUL byte"));
    }
    // The std::string copy supplies the NUL-terminated buffer that curl_url_set reads.
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0);
    if (rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    return url;
}

// One part of a parsed URL; empty when it has none.
std::string part(const Url& url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    // A failed lookup or a null value gives an empty string, so a missing part reads the same as
    // an empty one.
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string text(value);
    curl_free(value);
    return text;
}

// ranges::equal is false when the lengths differ; the unsigned char parameters keep tolower's
// argument in range for bytes above 127.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string> url_refusal(std::string_view url) {
    auto parsed = parse(url);
    if (!parsed) {
        return fmt::format("not a valid URL ({})", parsed.error());
    }
    // The parser gives the scheme in lower case.
    if (part(*parsed, CURLUPART_SCHEME) != "https") {
        return std::string("only https addresses are allowed");
    }
    return std::nullopt;
}

std::optional<std::string> refuse_url(std::string_view url) {
    if (auto reason = url_refusal(url)) {
        // The {:?} spec quotes and escapes the URL, so control characters in it show up escaped in
        // the message.
        return fmt::format("Refused URL {:?}: {}", url, *reason);
    }
    return std::nullopt;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    auto url = parse(base);
    if (!url || reference.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Set on a handle that holds a URL, a relative reference is resolved against it.
    if (curl_url_set(url->get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string resolved = part(*url, CURLUPART_URL);
    if (resolved.empty()) {
        return std::nullopt;
    }
    return resolved;
}

void LocationHeader::take(std::string_view line) {
    // Each status line clears the value, so after several responses only the latest one's Location
    // is kept.
    if (line.starts_with("HTTP/")) {
        value_.reset();
        return;
    }
    constexpr std::string_view kName = "location:";
    if (line.size() < kName.size() || !equal_ignoring_case(line.substr(0, kName.size()), kName)) {
        return;
    }
    std::string_view v = line.substr(kName.size());
    // For example, "Location:  /next\r\n" leaves "  /next\r\n" after the 9-byte name; first is 2
    // and last is 6, giving "/next".
    const auto first = v.find_first_not_of(" \t\r\n");
    const auto last = v.find_last_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        value_.reset();  // an empty Location points nowhere
    } else {
        value_ = std::string(v.substr(first, last - first + 1));
    }
}

bool same_host(std::string_view a, std::string_view b) {
    auto x = parse(a);
    auto y = parse(b);
    if (!x || !y) {
        return false;
    }
    const std::string host = part(*x, CURLUPART_HOST);
    return !host.empty() && equal_ignoring_case(host, part(*y, CURLUPART_HOST)) &&
           part(*x, CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
               part(*y, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace velutone::net
