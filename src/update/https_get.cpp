/*
 * Adapts the program's general HTTP GET to the updater. It refuses non-HTTPS addresses before any
 * connection and fills a GetRequest with fixed connect and stall limits plus the caller's CA
 * bundle, size cap and host rule. It also supplies a header callback that accepts only status 200
 * and a body callback that forwards chunks. The client's end state then decides the answer: a
 * completed or cancelled transfer yields the status, and any other end yields an error prefixed by
 * the URL.
 */
#include "update/https_get.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "net/http_get.hpp"

namespace velutone::update {
namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
constexpr long kLowSpeedBytes = 1;
constexpr std::chrono::seconds kLowSpeedTime{30};

}  // namespace

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

std::expected<long, std::string> https_get(const HttpsRequest& request) {
    if (!is_https_url(request.url)) {
        return std::unexpected(fmt::format("{} is not an HTTPS address", request.url));
    }
    net::GetRequest get{
        .url = request.url,
        .connect_timeout = kConnectTimeout,
        .ca_bundle = request.ca_bundle,
        // Only a 200 answer's body is taken: any other status ends the transfer as cancelled.
        .on_response =
            [&request](const net::ResponseHead& head) {
                // Returning false cancels the transfer, which then ends as cancelled and still
                // answers this status.
                if (head.status != 200) {
                    return false;
                }
                if (request.on_start) {
                    request.on_start(head.content_length);
                }
                return true;
            },
        .max_body_bytes = request.max_body_bytes,
        .same_host_only = request.same_host_only,
        .low_speed_bytes = kLowSpeedBytes,
        .low_speed_time = kLowSpeedTime,
    };
    const net::GetOutcome outcome = net::http_get(get, [&request](std::span<const char> chunk) {
        if (request.on_chunk) {
            request.on_chunk({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
        }
        return true;
    });
    switch (outcome.end) {
        case net::GetEnd::complete:
        case net::GetEnd::cancelled:
            return outcome.status;
        case net::GetEnd::client_failed:
        case net::GetEnd::request_failed:
        case net::GetEnd::body_failed:
        case net::GetEnd::stalled:
            break;
    }
    return std::unexpected(fmt::format("{}: {}", request.url, outcome.error));
}

}  // namespace velutone::update
