// Fetching the station's on-demand catalogue, page by page, into the tracks the page receives.
//
// `fetch_library` is a task on the runtime that waits for the network without holding a thread
// (net/http_async.hpp), however long the station takes. It shares nothing, so any number of
// calls may run at once, beside any playback and any other task or job.
//
// One HTTP client serves every page of a call, fetched one after the other, so the pages share
// its connection. A page's body is taken up to `kMaxPageBytes`.
//
// Errors (the first failing page ends the call; nothing is retried or printed):
//   the client's own text            the HTTP client could not be built
//   "HTTP {page}: {description}"     the request was not sent or no response arrived (a URL or
//                                    redirect that is not https is refused so)
//   "JSON {page}: {description}"     the body could not be read, is larger than kMaxPageBytes
//                                    or is not a catalogue page (which has at most
//                                    json::kMaxValues values)
// ("the runtime is shutting down" is the description of a request that the runtime's shutdown
// ends.)
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "command_context.hpp"
#include "ondemand/catalogue.hpp"
#include "ondemand/station.hpp"
#include "runtime/runtime.hpp"

namespace velutone::ondemand {

// Largest body of one catalogue page. A page of 100 rows is some tens of KiB; the limit keeps
// what one hostile page costs to read and answer to a few dozen times its size.
inline constexpr std::size_t kMaxPageBytes = 4 * 1024 * 1024;

struct CatalogueSource {
    std::string origin = station_origin();
    std::string ca_bundle = station_ca_bundle();
};

// The URL of catalogue page `page` under `origin`.
std::string catalogue_url(const std::string& origin, std::uint32_t page);

// Every track of the catalogue in catalogue order, waiting on `runtime`. Prints "[OnDemand]
// Loaded {} tracks from {} pages" on success.
runtime::Task<std::expected<std::vector<OnDemandTrack>, std::string>> fetch_library(
    runtime::Runtime& runtime, CatalogueSource source = {});

// The page command `fetch_ondemand_library`: the JSON array of every track. `source` is the
// station's unless a test gives its own.
runtime::Task<CommandResult> fetch_ondemand_library(CommandContext& ctx,
                                                    CatalogueSource source = {});

}  // namespace velutone::ondemand
