/*
 * Fetches the whole catalogue page by page with one async client and turns it into tracks or the
 * command's JSON. `fetch_library` requests pages 1, 2, … in turn, collects each body, reads it
 * strictly and converts its rows with the station origin. It stops once the page number reaches
 * `total_pages`. Any failure ends the whole fetch with a message carrying the page number.
 */
#include "ondemand/library.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "net/http_async.hpp"

namespace velutone::ondemand {

namespace {

constexpr std::chrono::seconds kConnectTimeout{15};
// What the client says of a body that is not a catalogue page; the reader's own text stays here.
constexpr const char kUndecodableBody[] = "error decoding response body";

}  // namespace

std::string catalogue_url(const std::string& origin, std::uint32_t page) {
    // The page size is fixed at 100 and only the page number varies.
    return fmt::format("{}/api/station/orvenna/ondemand?per_page=100&page={}", origin, page);
}

runtime::Task<std::expected<std::vector<OnDemandTrack>, std::string>> fetch_library(
    runtime::Runtime& runtime, CatalogueSource source) {
    // One client for every page: they share its connection.
    auto client = net::AsyncHttpClient::create(runtime);
    if (!client) {
        co_return std::unexpected(client.error());
    }
    std::vector<OnDemandTrack> tracks;
    std::uint32_t page = 1;
    for (;;) {
        net::GetRequest request;
        request.url = catalogue_url(source.origin, page);
        request.headers = {"x-orv-velutone: 1"};
        request.connect_timeout = kConnectTimeout;
        request.ca_bundle = source.ca_bundle;
        request.max_body_bytes = kMaxPageBytes;
        std::string body;
        // Never refuses a chunk; the body's size is bounded by `max_body_bytes`.
        const net::ChunkSink take = [&body](std::span<const char> chunk) {
            body.append(chunk.data(), chunk.size());
            return true;
        };
        const net::GetOutcome outcome = co_await client->get(request, take);
        // A client failure passes its text bare, a request with no response is "HTTP n: …", and a
        // broken, stalled or cancelled body is "JSON n: …".
        switch (outcome.end) {
            case net::GetEnd::complete:
                break;
            case net::GetEnd::client_failed:
                co_return std::unexpected(outcome.error);
            case net::GetEnd::request_failed:
                co_return std::unexpected(fmt::format("HTTP {}: {}", page, outcome.error));
            case net::GetEnd::body_failed:
            case net::GetEnd::stalled:
            case net::GetEnd::cancelled:
                co_return std::unexpected(fmt::format("JSON {}: {}", page, outcome.error));
        }
        auto response = read_response(body);
        if (!response) {
            // The reader's detailed error is replaced by the fixed text.
            co_return std::unexpected(fmt::format("JSON {}: {}", page, kUndecodableBody));
        }
        for (auto& row : response->rows) {
            tracks.push_back(OnDemandTrack::from(std::move(row), source.origin));
        }
        // With `total_pages` 3 the loop fetches pages 1, 2 and 3; 0 or 1 stops after page 1.
        if (page >= response->total_pages) {
            break;
        }
        ++page;
    }
    // `page` is the last page fetched, which equals the number of pages fetched.
    log::out("[OnDemand] Loaded {} tracks from {} pages", tracks.size(), page);
    co_return tracks;
}

runtime::Task<CommandResult> fetch_ondemand_library(CommandContext& ctx, CatalogueSource source) {
    auto tracks = co_await fetch_library(ctx.runtime, std::move(source));
    if (!tracks) {
        co_return std::unexpected(tracks.error());
    }
    // On success the tracks become a JSON array of track objects.
    co_return to_json(*tracks);
}

}  // namespace velutone::ondemand
