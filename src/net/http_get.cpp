/*
 * Blocking GETs on one libcurl easy handle, which the client owns through `Handle` and frees with
 * curl_easy_cleanup in `HandleDeleter`. `get` hands the handle, request and sink to `GetAttempts`
 * and loops: `prepare` may end the transfer before anything is sent, otherwise curl_easy_perform
 * runs and `finish` either yields the outcome or asks for another pass on the same handle.
 */
#include "net/http_get.hpp"

#include "net/get_attempts.hpp"

namespace velutone::net {

struct HttpClient::Handle {
    CURL* easy;
};

void HttpClient::HandleDeleter::operator()(Handle* handle) const {
    curl_easy_cleanup(handle->easy);
    delete handle;
}

std::expected<HttpClient, std::string> HttpClient::create() {
    ensure_curl_global();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return std::unexpected(std::string("failed to initialise the HTTP client"));
    }
    return HttpClient(new Handle{easy});
}

GetOutcome HttpClient::get(const GetRequest& request, const ChunkSink& on_chunk) {
    GetAttempts attempts(handle_->easy, request, on_chunk);
    for (;;) {
        if (auto refused = attempts.prepare()) {
            return *refused;
        }
        if (auto outcome = attempts.finish(curl_easy_perform(handle_->easy))) {
            return *outcome;
        }
    }
}

GetOutcome http_get(const GetRequest& request, const ChunkSink& on_chunk) {
    auto client = HttpClient::create();
    if (!client) {
        // The text from `create` becomes the error of a client_failed outcome, with status left at
        // 0.
        GetOutcome outcome;
        outcome.end = GetEnd::client_failed;
        outcome.error = client.error();
        return outcome;
    }
    return client->get(request, on_chunk);
}

}  // namespace velutone::net
