// The download thread of an on-demand track: one GET whose body is appended, chunk by chunk, to
// the track's `DownloadBytes`.
//
// The thread runs on its own (unnamed, default stack) and ends when the body has arrived, on an
// error, when no chunk arrives within the chunk timeout, when the body reaches `max_bytes`, or
// when `stopped` is seen (between chunks and while waiting). Every way out marks the bytes
// complete, so a reader always learns that no more will come, and whole only when the body
// arrived to its end (any other way out leaves them cut short, and the track ends where its data
// ends). The status code is not looked at: an error page downloads like audio.
//
// Only a path on the station is fetched: `start_download` refuses any other URL before a thread
// or a connection exists (station.hpp, `refuse_download_url`). Only https is fetched, redirects
// included (net/http_get.hpp); a refused redirect is a request that got no response.
//
// Lines: "[OnDemand] Request: {}" on standard error for a refused URL and when no response
// arrived; "[OnDemand] Download: {}" on standard error when the body broke off or reached the
// bound ("stopped at the bound of N bytes"). A stall or a stop prints nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "ondemand/download_bytes.hpp"
#include "ondemand/station.hpp"

namespace velutone::ondemand {

// The most of one track that is downloaded: no real track comes near it (two hours of CD-quality
// FLAC are about 0.7 GiB), while a body that never ends stops here.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{1} << 30;  // 1 GiB

struct DownloadOptions {
    std::string origin = station_origin();  // the only host downloads go to
    std::string ca_bundle = station_ca_bundle();
    std::chrono::milliseconds chunk_timeout{30000};  // tests shorten it
    std::uint64_t max_bytes = kMaxDownloadBytes;     // tests lower it
};

// The thread's body; runs on the calling thread.
void run_download(const std::string& url, DownloadBytes& bytes, const std::atomic<bool>& stopped,
                  const DownloadOptions& options);

// Starts the download thread, which holds `bytes` and `stopped` until it ends. Fails, before
// anything is fetched, when `url` is no path on `options.origin` (the refusal's message, also
// printed as "[OnDemand] Request: {}"), or when the thread cannot be created: "Failed to spawn
// download thread: {}".
std::expected<std::thread, std::string> start_download(
    std::string url, std::shared_ptr<DownloadBytes> bytes,
    std::shared_ptr<const std::atomic<bool>> stopped, DownloadOptions options = {});

}  // namespace velutone::ondemand
