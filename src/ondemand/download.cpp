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
    const net::GetOutcome outcome = net::http_get(request, [&bytes](std::span<const char> chunk) {
        bytes.append(chunk);
        return true;
    });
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
    try {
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
        return std::unexpected(fmt::format("Failed to spawn download thread: {}", e.what()));
    }
}

}  // namespace velutone::ondemand
