// The download thread of an on-demand track: one GET whose body is appended, chunk by chunk, to
// the track's `DownloadBytes`.
//
// The thread runs on its own (unnamed, default stack) and ends when the body has arrived, on an
// error, when no chunk arrives within the chunk timeout, or when `stopped` is seen (between
// chunks and while waiting). Every way out marks the bytes complete, so a reader always learns
// that no more will come, and whole only when the body arrived to its end (any other way out
// leaves them cut short, and the track ends where its data ends). The status code is not looked at:
// an error page downloads like audio.
//
// Only https is fetched, redirects included (net/http_get.hpp); a refused URL or redirect is a
// request that got no response.
//
// Lines: "[OnDemand] Request: {}" on standard error when no response arrived; "[OnDemand]
// Download: {}" on standard error when the body broke off. A stall or a stop prints nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "ondemand/download_bytes.hpp"
#include "ondemand/station.hpp"

namespace velutone::ondemand {

struct DownloadOptions {
    std::string ca_bundle = station_ca_bundle();
    std::chrono::milliseconds chunk_timeout{30000};  // tests shorten it
};

// The thread's body; runs on the calling thread.
void run_download(const std::string& url, DownloadBytes& bytes, const std::atomic<bool>& stopped,
                  const DownloadOptions& options);

// Starts the download thread, which holds `bytes` and `stopped` until it ends. Fails only when
// the thread cannot be created: "Failed to spawn download thread: {}".
std::expected<std::thread, std::string> start_download(
    std::string url, std::shared_ptr<DownloadBytes> bytes,
    std::shared_ptr<const std::atomic<bool>> stopped, DownloadOptions options = {});

}  // namespace velutone::ondemand
