#include "net/http_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace velutone::net {

namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using Clock = std::chrono::steady_clock;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with the curl callbacks for one transfer (borrowed by them for its duration).
struct Transfer {
    CURL* easy;
    const GetRequest* request;
    const ChunkSink* on_chunk;
    bool response_arrived = false;
    Clock::time_point last_activity = Clock::now();
    bool stalled = false;
    bool cancelled = false;
};

// The response has arrived once the header block of a final (not 1xx) response has ended.
size_t on_header(char* line, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const bool blank =
        (n == 2 && line[0] == '\r' && line[1] == '\n') || (n == 1 && line[0] == '\n');
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (blank && status >= 200 && !t->response_arrived) {
        t->response_arrived = true;
        t->last_activity = Clock::now();
        if (t->request->on_response && !t->request->on_response(status)) {
            t->cancelled = true;
            return 0;  // ends the transfer before the body
        }
    }
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    if (t->request->cancelled && t->request->cancelled()) {
        t->cancelled = true;
        return 0;
    }
    if (!(*t->on_chunk)(std::span<const char>(data, n))) {
        t->cancelled = true;
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancelled && t->request->cancelled()) {
        t->cancelled = true;
        return 1;
    }
    const auto limit = t->request->chunk_timeout;
    if (limit.count() > 0 && t->response_arrived && Clock::now() - t->last_activity >= limit) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

}  // namespace

GetOutcome http_get(const GetRequest& request, const ChunkSink& on_chunk) {
    global_init_once();
    GetOutcome outcome;
    Easy easy(curl_easy_init());
    HeaderList headers;
    for (const auto& h : request.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
        if (grown == nullptr) {
            easy.reset();
            break;
        }
        headers.release();
        headers.reset(grown);
    }
    if (!easy) {
        outcome.end = GetEnd::client_failed;
        outcome.error = "failed to initialise the HTTP client";
        return outcome;
    }

    CURL* h = easy.get();
    Transfer transfer{h, &request, &on_chunk};
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.connect_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(request.connect_timeout.count()));
    }
    if (!request.ca_bundle.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle.c_str());
    }
    if (!request.user.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
    }
    if (request.keepalive.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(request.keepalive.count()));
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(request.keepalive.count()));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    if (code == CURLE_OK) {
        outcome.end = GetEnd::complete;
    } else if (transfer.cancelled) {
        outcome.end = GetEnd::cancelled;
    } else if (transfer.stalled) {
        outcome.end = GetEnd::stalled;
    } else {
        outcome.end = transfer.response_arrived ? GetEnd::body_failed : GetEnd::request_failed;
        outcome.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    }
    return outcome;
}

}  // namespace velutone::net
