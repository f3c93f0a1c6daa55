// HTTPS GETs over libcurl, with the body handed over chunk by chunk as it arrives. This is the
// program's one HTTP client: the station's requests and the updater's (update/https_get.hpp) run
// on it, so trust, redirects and errors are decided here alone.
//
// Only absolute https URLs are fetched (net/url.hpp), the first request and every redirect alike;
// any other URL ends the transfer as request_failed with a "Refused URL ..." or "Refused redirect
// to ..." description, before anything is sent there. Redirects (3xx with a Location) are
// followed, at most 10; the basic-authentication credentials go only to the first URL's host.
// With a `ca_bundle` that file is the only trust; without one, the system store.
//
// A `HttpClient` keeps its connections between requests, so the requests of one client to one
// host share a connection (and its TLS handshake) while the server keeps it open. `http_get` is a
// client for a single request.
//
// Both block the calling thread until the transfer ends: they are for threads of their own (the
// live stream's, the downloads', the updater's), never for a runtime worker or the pool for
// blocking work, which other work shares. A task on the runtime uses the waiting form of the same
// client, `AsyncHttpClient` (net/http_async.hpp), which reads every field of `GetRequest` alike.
// The callbacks run on the calling thread. A client serves one request at a time. The status code
// is reported, never judged: an error status is a response like any other.
//
// How a transfer ends:
//   complete        the whole body arrived
//   client_failed   the client could not be built, or is serving another request; `error` says
//                   why
//   request_failed  no response arrived (connection, TLS, connect timeout, bad or refused URL,
//                   too many redirects, a redirect refused by `same_host_only`); `error` holds the
//                   client's description
//   body_failed     the response arrived but its body broke off, or grew beyond
//                   `max_body_bytes`; `error` as above
//   stalled         no body chunk within `chunk_timeout` (when one is set)
//   cancelled       `on_chunk` or `on_response` answered false, or `cancelled` answered true
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velutone::net {

// What the final response says before its body.
struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;  // when the server sent one
};

struct GetRequest {
    std::string url;
    std::vector<std::string> headers;         // "name: value"
    std::chrono::seconds connect_timeout{0};  // 0: the client's default
    // Longest wait for each body chunk once the response has arrived; 0: no limit.
    std::chrono::milliseconds chunk_timeout{0};
    std::string ca_bundle;  // PEM file of the only trusted CAs; empty: the system store
    // Polled between chunks and while waiting (at least once a second); true ends the transfer.
    std::function<bool()> cancelled;
    // HTTP basic authentication, sent with the request, when `user` is not empty.
    std::string user;
    std::string password;
    // TCP keep-alive probes after this much idle time and this far apart; 0: none.
    std::chrono::seconds keepalive{0};
    // Called once with the head of the final response, before its first body chunk (also for an
    // empty body); answer false to end the transfer there (cancelled).
    std::function<bool(const ResponseHead& head)> on_response;
    // Largest body taken, by its Content-Length or as it arrives; 0: no limit. A larger body
    // ends the transfer as body_failed with "the body is larger than N bytes".
    std::size_t max_body_bytes = 0;
    // Refuse a redirect to another host or port than the first URL's: request_failed with
    // "refused a redirect to another host: TARGET".
    bool same_host_only = false;
    // The transfer fails (with the client's "Operation too slow" description) once it has moved
    // fewer than `low_speed_bytes` a second for `low_speed_time`; 0: no such limit.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
};

enum class GetEnd { complete, client_failed, request_failed, body_failed, stalled, cancelled };

struct GetOutcome {
    GetEnd end = GetEnd::request_failed;
    long status = 0;    // HTTP status of the response, 0 when none arrived
    std::string error;  // the client's description, for the failed ends
};

// Body chunks in arrival order; answer false to end the transfer (cancelled).
using ChunkSink = std::function<bool(std::span<const char> chunk)>;

class HttpClient {
  public:
    // Fails with the client's own text when libcurl cannot make a handle.
    static std::expected<HttpClient, std::string> create();

    // One whole transfer, redirects included.
    GetOutcome get(const GetRequest& request, const ChunkSink& on_chunk);

  private:
    struct Handle;
    struct HandleDeleter {
        void operator()(Handle* handle) const;
    };
    explicit HttpClient(Handle* handle) : handle_(handle) {}
    std::unique_ptr<Handle, HandleDeleter> handle_;
};

// One transfer on a client of its own.
GetOutcome http_get(const GetRequest& request, const ChunkSink& on_chunk);

}  // namespace velutone::net
