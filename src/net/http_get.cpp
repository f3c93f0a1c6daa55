#include "net/http_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "net/url.hpp"

namespace velutone::net {

namespace {

struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with the curl callbacks for one request (borrowed by them for its duration).
struct Transfer {
    CURL* easy;
    const std::string* url;  // of this request
    const GetRequest* request;
    const ChunkSink* on_chunk;
    LocationHeader location;
    bool response_arrived = false;
    Clock::time_point last_activity = Clock::now();
    std::size_t received = 0;
    bool stalled = false;
    bool cancelled = false;
    bool too_large = false;
    std::optional<std::string> redirect;  // where a redirect response points
};

bool larger_than_allowed(const Transfer& t, curl_off_t length) {
    const std::size_t limit = t.request->max_body_bytes;
    return limit > 0 && length >= 0 && static_cast<std::uint64_t>(length) > limit;
}

// The response has arrived once the header block of a final (not 1xx) response has ended. A 3xx
// answer with a Location is not final: its target is kept and the transfer ends there, so that
// the caller checks the target before following it.
size_t on_header(char* line, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const bool blank =
        (n == 2 && line[0] == '\r' && line[1] == '\n') || (n == 1 && line[0] == '\n');
    t->location.take(std::string_view(line, n));
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!blank || status < 200 || t->response_arrived) {
        return n;
    }
    if (const auto& target = t->location.value(); target && status >= 300 && status <= 399) {
        // One that cannot be resolved is kept as it stands, for the refusal to name it.
        t->redirect = resolve_url(*t->url, *target).value_or(*target);
        return 0;
    }
    t->response_arrived = true;
    t->last_activity = Clock::now();
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (larger_than_allowed(*t, length)) {
        t->too_large = true;
        return 0;
    }
    if (t->request->on_response && !t->request->on_response(status)) {
        t->cancelled = true;
        return 0;  // ends the transfer before the body
    }
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    t->received += n;
    if (larger_than_allowed(*t, static_cast<curl_off_t>(t->received))) {
        t->too_large = true;
        return 0;
    }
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

void set_options(CURL* h, const GetRequest& request, const std::string& url, bool credentials,
                 curl_slist* headers, char* error_text, Transfer& transfer) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Redirects are followed by `get`, which checks each target first; libcurl itself takes
    // https only, whatever a URL says.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (request.connect_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(request.connect_timeout.count()));
    }
    if (!request.ca_bundle.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle.c_str());
    }
    if (credentials && !request.user.empty()) {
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
}

GetOutcome failed(GetEnd end, std::string error) {
    GetOutcome outcome;
    outcome.end = end;
    outcome.error = std::move(error);
    return outcome;
}

}  // namespace

struct HttpClient::Handle {
    CURL* easy;
};

void HttpClient::HandleDeleter::operator()(Handle* handle) const {
    curl_easy_cleanup(handle->easy);
    delete handle;
}

std::expected<HttpClient, std::string> HttpClient::create() {
    global_init_once();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return std::unexpected(std::string("failed to initialise the HTTP client"));
    }
    return HttpClient(new Handle{easy});
}

GetOutcome HttpClient::get(const GetRequest& request, const ChunkSink& on_chunk) {
    HeaderList headers;
    for (const auto& h : request.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
        if (grown == nullptr) {
            return failed(GetEnd::client_failed, "failed to build the request headers");
        }
        headers.release();
        headers.reset(grown);
    }
    if (auto refusal = refuse_url(request.url)) {
        return failed(GetEnd::request_failed, *refusal);
    }
    CURL* h = handle_->easy;
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        // A reset keeps the handle's open connections and TLS sessions.
        curl_easy_reset(h);
        Transfer transfer{h, &url, &request, &on_chunk};
        char error_text[CURL_ERROR_SIZE] = {};
        set_options(h, request, url, same_host(url, request.url), headers.get(), error_text,
                    transfer);
        const CURLcode code = curl_easy_perform(h);
        GetOutcome outcome;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
        if (transfer.redirect) {
            if (auto reason = url_refusal(*transfer.redirect)) {
                return failed(GetEnd::request_failed, fmt::format("Refused redirect to {:?}: {}",
                                                                  *transfer.redirect, *reason));
            }
            if (redirects == kMaxRedirects) {
                return failed(GetEnd::request_failed,
                              fmt::format("more than {} redirects", kMaxRedirects));
            }
            url = std::move(*transfer.redirect);
            continue;
        }
        if (code == CURLE_OK) {
            outcome.end = GetEnd::complete;
        } else if (transfer.too_large) {
            outcome.end = GetEnd::body_failed;
            outcome.error = fmt::format("the body is larger than {} bytes", request.max_body_bytes);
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
}

GetOutcome http_get(const GetRequest& request, const ChunkSink& on_chunk) {
    auto client = HttpClient::create();
    if (!client) {
        return failed(GetEnd::client_failed, client.error());
    }
    return client->get(request, on_chunk);
}

}  // namespace velutone::net
