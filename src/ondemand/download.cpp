/*
 * Runs the GET of one track download and records its outcome in the shared `DownloadBytes`.
 * `start_download` refuses a URL that is no path on the station origin, then starts a thread that
 * owns moved copies of the URL, the shared bytes, the stop flag and the options, and runs
 * `run_download` inside `runtime::guarded`. `run_download` appends each chunk until `max_bytes`,
 * logs failures and ends with `mark_complete`; if the body throws, the guard's handler marks the
 * bytes cut short instead.
 */
#include "ondemand/download.hpp"

#include <system_error>

#include "log.hpp"
#include "net/http_get.hpp"
#include "runtime/guard.hpp"

namespace velutone::ondemand {

namespace {

constexpr std::chrono::seconds kConnectTimeout{15};

}  // namespace

void run_download(const std::string& url, DownloadBytes& bytes, const std::atomic<bool>& stopped,
                  const DownloadOptions& options) {
    net::GetRequest request;
    request.url = url;
    request.headers = {"x-orv-velutone: 1"};
    request.connect_timeout = kConnectTimeout;
    request.chunk_timeout = options.chunk_timeout;
    request.ca_bundle = options.ca_bundle;
    request.cancelled = [&stopped] { return stopped.load(std::memory_order_acquire); };
    // Bytes still allowed; with `max_bytes` 100 and two chunks of 60, the first is stored (room
    // 40), then 40 bytes of the second are stored and the sink returns false.
    std::uint64_t room = options.max_bytes;
    bool bounded = false;
    const net::GetOutcome outcome = net::http_get(request, [&](std::span<const char> chunk) {
        if (chunk.size() > room) {
            // What fits is kept; the rest of the body is not fetched.
            bytes.append(chunk.first(static_cast<std::size_t>(room)));
            bounded = true;
            return false;
        }
        bytes.append(chunk);
        room -= chunk.size();
        return true;
    });
    // Checked before the outcome: whatever `http_get` reports after the sink refused, the bound is
    // what is logged and the bytes end cut short.
    if (bounded) {
        log::err("[OnDemand] Download: stopped at the bound of {} bytes", options.max_bytes);
        bytes.mark_complete(false);
        return;
    }
    // A stall or a stop logs nothing; only `complete` below marks the bytes whole.
    switch (outcome.end) {
        case net::GetEnd::client_failed:
        case net::GetEnd::request_failed:
            log::err("[OnDemand] Request: {}", log::outside(outcome.error));
            break;
        case net::GetEnd::body_failed:
            log::err("[OnDemand] Download: {}", log::outside(outcome.error));
            break;
        case net::GetEnd::complete:
        case net::GetEnd::stalled:
        case net::GetEnd::cancelled:
            break;
    }
    bytes.mark_complete(outcome.end == net::GetEnd::complete);
}

std::expected<std::thread, std::string> start_download(
    std::string url, std::shared_ptr<DownloadBytes> bytes,
    std::shared_ptr<const std::atomic<bool>> stopped, DownloadOptions options) {
    // Checked before a thread or a connection exists, so a refused URL leaves the bytes unmarked.
    if (auto refusal = refuse_download_url(url, options.origin)) {
        log::err("[OnDemand] Request: {}", *refusal);
        return std::unexpected(std::move(*refusal));
    }
    try {
        // The thread holds its own shared pointers, so the bytes and the flag live until it ends;
        // the caller must join or detach the returned `std::thread`.
        return std::thread([url = std::move(url), bytes = std::move(bytes),
                            stopped = std::move(stopped), options = std::move(options)] {
            runtime::guarded([&] { run_download(url, *bytes, *stopped, options); },
                             [&](std::string_view what) {
                                 // The reader learns that no more bytes will come.
                                 log::err("[OnDemand] Download: {}", what);
                                 bytes->mark_complete(false);
                             });
        });
    } catch (const std::system_error& e) {
        // `std::thread` throws `std::system_error` when no thread can be started.
        return std::unexpected(fmt::format("Failed to spawn download thread: {}", e.what()));
    }
}

}  // namespace velutone::ondemand
