// One GET on a libcurl easy handle, as the attempts it takes: the first URL, then each redirect
// target, every one checked (net/url.hpp) before anything is sent there. The blocking client
// (http_get.hpp) and the waiting one (http_async.hpp) share it and differ only in how they run
// an attempt (the waiting one also calls `poll` on a timer of its own while an attempt runs):
//
//   GetAttempts attempts(easy, request, on_chunk);
//   for (;;) {
//       if (auto refused = attempts.prepare()) return *refused;
//       if (auto outcome = attempts.finish(RUN THE EASY HANDLE)) return *outcome;
//   }
//
// Internal to src/net. Threads: one at a time; the curl callbacks run on the thread that runs the
// attempt and reach `on_chunk` and the request's callbacks from there.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "net/http_get.hpp"
#include "net/url.hpp"

namespace velutone::net {

// curl_global_init, once per process, before the first handle is made.
void ensure_curl_global();

class GetAttempts {
  public:
    // State of one attempt, shared with the curl callbacks.
    struct Transfer {
        CURL* easy = nullptr;
        const std::string* url = nullptr;  // of this attempt
        const GetRequest* request = nullptr;
        const ChunkSink* on_chunk = nullptr;
        LocationHeader location;
        bool response_arrived = false;
        std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
        std::size_t received = 0;
        bool stalled = false;
        bool cancelled = false;
        bool too_large = false;
        std::optional<std::string> redirect;  // where a redirect response points
    };

    // Borrows `easy`, `request` and `on_chunk` for its whole life. It stays where it is built:
    // the easy handle's callbacks hold its address.
    GetAttempts(CURL* easy, const GetRequest& request, const ChunkSink& on_chunk);
    GetAttempts(const GetAttempts&) = delete;
    GetAttempts& operator=(const GetAttempts&) = delete;

    // Readies the easy handle for the next attempt; the outcome instead when none can be made
    // (the request's headers cannot be built, its URL is refused).
    std::optional<GetOutcome> prepare();

    // The outcome of the attempt that ended with `code`, or nothing when a redirect is to be
    // followed: `prepare` then readies the attempt at its target.
    std::optional<GetOutcome> finish(CURLcode code);

    // Asks the request's `cancelled` and `chunk_timeout` between the transfer's own wake-ups: true
    // when the running attempt is to end now; `finish` then tells how (cancelled or stalled).
    bool poll();

    // The outcome of an attempt that was ended from outside before libcurl ended it: no response
    // yet, request_failed; else body_failed; `why` describes it.
    GetOutcome interrupted(std::string why) const;

  private:
    struct ListDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    CURL* easy_;
    const GetRequest& request_;
    const ChunkSink& on_chunk_;
    std::unique_ptr<curl_slist, ListDeleter> headers_;
    std::string url_;
    int redirects_ = -1;  // followed so far; -1 before the first attempt
    Transfer transfer_;
    char error_text_[CURL_ERROR_SIZE] = {};
};

}  // namespace velutone::net
