// One bounded HTTPS GET for the updater's manifest and package downloads, made with the
// program's HTTP client (net/http_get.hpp): its rules for URLs, redirects (at most 10) and trust
// hold here too. On top of them, with `same_host_only` a redirect must stay on the URL's host and
// port. The server certificate and host name are verified against the system's CA store, or
// against `ca_bundle` alone. The body is handed over in chunks as it arrives, but only for a
// final status of 200: for any other status the transfer is cut short and only the status is
// answered. A body larger than `max_body_bytes` (by its Content-Length or as it arrives) fails the
// request. A connection is given 30 s to open and the transfer fails when it stalls (under
// 1 byte/s) for 30 s.
//
// Threads: blocks the calling thread for the whole transfer; the callbacks run on that thread.
// Several requests may run at once on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velutone::update {

struct HttpsRequest {
    std::string url;
    std::string ca_bundle;  // PEM file of trusted CAs; empty: the system store
    std::size_t max_body_bytes = 0;
    bool same_host_only = false;  // refuse a redirect to another host or port
    // Status 200 is final: called once before the first chunk (also for an empty body) with the
    // Content-Length when the server sent one.
    std::function<void(std::optional<std::uint64_t> content_length)> on_start;
    std::function<void(std::span<const std::uint8_t> chunk)> on_chunk;
};

// True when `url` starts with the https scheme (letters in any case).
bool is_https_url(std::string_view url);

// The final HTTP status (the body went to the callbacks only when it is 200), or an error:
// "URL is not an HTTPS address", "URL: the body is larger than N bytes", "URL: refused a
// redirect to another host: TARGET", "URL: more than 10 redirects", or "URL: " followed by the
// client's description of what failed (a refused redirect, connection, TLS, protocol, timeout).
std::expected<long, std::string> https_get(const HttpsRequest& request);

}  // namespace velutone::update
