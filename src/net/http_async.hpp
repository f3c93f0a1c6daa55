// HTTPS GETs that wait on the runtime: the requests, checks and outcomes of `HttpClient`
// (net/http_get.hpp), but a transfer holds no thread while it waits for the network. libcurl's
// multi interface is driven from the runtime's event loop: the workers' reactor watches its
// sockets and a timer there serves its timeouts, so any number of transfers may wait at once
// beside every other task and job.
//
// A client keeps its connections between requests, so the requests of one client to one host
// share a connection (and its TLS handshake) while the server keeps it open.
//
// `cancelled` and `chunk_timeout` of a request hold as they do for `HttpClient`: they are asked
// whenever the transfer moves and, while it waits, on a timer of the client's own at least once a
// second (every half `chunk_timeout` when that is shorter), so a connection on which nothing
// arrives ends as cancelled or stalled too. When the runtime shuts down, a transfer that waits
// ends at once and later ones end before they start, as request_failed (or body_failed once the
// response has arrived) with "the runtime is shutting down".
//
// Threads: `create`, `get` and the destructor from any thread or task. A client serves one
// request at a time: a `get` while another of the same client runs answers client_failed with
// "the HTTP client is serving another request" at once and leaves the running one alone. The
// transfer itself, the request's callbacks and `on_chunk` included, runs on the client's own strand
// on the runtime's workers: the callbacks must not block.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "net/http_get.hpp"
#include "runtime/runtime.hpp"

namespace velutone::net {

class AsyncHttpClient {
  public:
    // A client whose transfers wait on `runtime` (borrowed: it must outlive the client). Fails
    // with the client's own text when libcurl cannot make its handles.
    static std::expected<AsyncHttpClient, std::string> create(runtime::Runtime& runtime);

    AsyncHttpClient(AsyncHttpClient&&) noexcept = default;
    AsyncHttpClient& operator=(AsyncHttpClient&&) = delete;
    // Closes the client's connections on its strand.
    ~AsyncHttpClient();

    // One whole transfer, redirects included. `request` and `on_chunk` are borrowed until the
    // task ends.
    runtime::Task<GetOutcome> get(const GetRequest& request, const ChunkSink& on_chunk);

  private:
    class Loop;
    explicit AsyncHttpClient(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
    std::shared_ptr<Loop> loop_;
};

}  // namespace velutone::net
