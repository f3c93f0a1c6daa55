/*
 * Runs one GET as a series of libcurl attempts on one easy handle. `prepare` resets the handle and
 * installs the options and callbacks, all pointing at a fresh `Transfer`. The caller runs the
 * handle, and `finish` reads the flags that the callbacks set, either to choose the outcome or to
 * move `url_` to a checked redirect target. `on_header` acts at the end of a final header block:
 * it records a redirect, enforces the size limit and asks `on_response`. `on_write` checks each
 * chunk. `on_progress` and `poll` share `ends_now`. Headers are built only on the first `prepare`
 * and reused by every attempt.
 */
#include "net/get_attempts.hpp"

#include <fmt/format.h>

#include <mutex>

namespace velutone::net {

namespace {

using Transfer = GetAttempts::Transfer;
using Clock = std::chrono::steady_clock;

// `redirects_` is 0 on the first attempt, so ten redirects are followed and a redirect from the
// eleventh attempt is refused.
constexpr int kMaxRedirects = 10;

// A limit of 0 means no limit, and an unknown length (-1) never exceeds it. With a limit of 1000,
// a length of 1001 is too large and 1000 is not.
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
    // Returning `n` lets libcurl go on. That covers ordinary lines, blocks of 1xx responses (or
    // status 0) and anything after the final head.
    if (!blank || status < 200 || t->response_arrived) {
        return n;
    }
    // A 3xx without a Location header counts as the final response.
    if (const auto& target = t->location.value(); target && status >= 300 && status <= 399) {
        // One that cannot be resolved is kept as it stands, for the refusal to name it.
        t->redirect = resolve_url(*t->url, *target).value_or(*target);
        // Returning 0 makes libcurl abort with a write error; `finish` looks at `redirect` before
        // the code.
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
    const ResponseHead head{
        .status = status,
        .content_length = length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt};
    // `on_response` is optional; without it every head lets the body through.
    if (t->request->on_response && !t->request->on_response(head)) {
        t->cancelled = true;
        return 0;  // ends the transfer before the body
    }
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    // The byte count is updated before the check, so the chunk that crosses the limit is never
    // handed to `on_chunk`. Size is checked before cancellation, which `finish` also reports
    // first.
    t->received += n;
    if (larger_than_allowed(*t, static_cast<curl_off_t>(t->received))) {
        t->too_large = true;
        return 0;
    }
    if (t->request->cancelled && t->request->cancelled()) {
        t->cancelled = true;
        return 0;
    }
    // A sink that returns false counts as a cancellation.
    if (!(*t->on_chunk)(std::span<const char>(data, n))) {
        t->cancelled = true;
        return 0;
    }
    return n;
}

// Whether the request's `cancelled` or `chunk_timeout` ends the transfer now; marks which.
bool ends_now(Transfer& t) {
    if (t.request->cancelled && t.request->cancelled()) {
        t.cancelled = true;
        return true;
    }
    const auto limit = t.request->chunk_timeout;
    // A stall counts only after the head has arrived; `last_activity` is refreshed then and at
    // each chunk. With a 30 s timeout, a chunk 31 s ago means stalled.
    if (limit.count() > 0 && t.response_arrived && Clock::now() - t.last_activity >= limit) {
        t.stalled = true;
        return true;
    }
    return false;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return ends_now(*static_cast<Transfer*>(user)) ? 1 : 0;
}

void set_options(CURL* h, const GetRequest& request, const std::string& url, bool credentials,
                 curl_slist* headers, char* error_text, Transfer& transfer) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Redirects are followed by GetAttempts, which checks each target first; libcurl itself
    // takes https only, whatever a URL says.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals, which a multithreaded process cannot share safely.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // A zero timeout, byte count or keepalive leaves libcurl's own default for that setting.
    if (request.connect_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(request.connect_timeout.count()));
    }
    if (!request.ca_bundle.empty()) {
        // The bundle is the only trust: libcurl's built-in CA folder would be asked beside it.
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (credentials && !request.user.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
    }
    if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.low_speed_time.count()));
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
    // Without this, libcurl never calls `on_progress`.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

GetOutcome failed(GetEnd end, std::string error) {
    GetOutcome outcome;
    outcome.end = end;
    outcome.error = std::move(error);
    return outcome;
}

}  // namespace

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

GetAttempts::GetAttempts(CURL* easy, const GetRequest& request, const ChunkSink& on_chunk)
    : easy_(easy), request_(request), on_chunk_(on_chunk), url_(request.url) {}

std::optional<GetOutcome> GetAttempts::prepare() {
    if (redirects_ < 0) {
        for (const auto& h : request_.headers) {
            curl_slist* grown = curl_slist_append(headers_.get(), h.c_str());
            if (grown == nullptr) {
                return failed(GetEnd::client_failed, "failed to build the request headers");
            }
            // For a non-empty list, curl_slist_append returns the same head, so ownership is
            // released before `reset` to avoid freeing the list just grown. On failure the old
            // list stays owned and is freed.
            headers_.release();
            headers_.reset(grown);
        }
        // Only the first URL is checked here; redirect targets are checked in `finish`.
        if (auto refusal = refuse_url(request_.url)) {
            return failed(GetEnd::request_failed, *refusal);
        }
    }
    ++redirects_;
    // A reset keeps the handle's open connections and TLS sessions.
    curl_easy_reset(easy_);
    // A fresh `Transfer` clears the previous attempt's flags and redirect.
    transfer_ = Transfer{easy_, &url_, &request_, &on_chunk_};
    // Emptied so that `finish` can tell whether libcurl wrote a message.
    error_text_[0] = '\0';
    // Credentials go only to the original host, so a redirect to another host drops the basic
    // auth.
    set_options(easy_, request_, url_, same_host(url_, request_.url), headers_.get(), error_text_,
                transfer_);
    return std::nullopt;
}

std::optional<GetOutcome> GetAttempts::finish(CURLcode code) {
    GetOutcome outcome;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &outcome.status);
    // Checked before `code`, because the header callback's return of 0 leaves libcurl with an
    // error code.
    if (transfer_.redirect) {
        if (auto reason = url_refusal(*transfer_.redirect)) {
            return failed(GetEnd::request_failed,
                          fmt::format("Refused redirect to {:?}: {}", *transfer_.redirect, *reason));
        }
        if (request_.same_host_only && !same_host(*transfer_.redirect, request_.url)) {
            return failed(GetEnd::request_failed,
                          "refused a redirect to another host: " + *transfer_.redirect);
        }
        if (redirects_ == kMaxRedirects) {
            return failed(GetEnd::request_failed,
                          fmt::format("more than {} redirects", kMaxRedirects));
        }
        // Returns nothing, so the caller runs `prepare` again at this target.
        url_ = std::move(*transfer_.redirect);
        return std::nullopt;
    }
    if (code == CURLE_OK) {
        outcome.end = GetEnd::complete;
    } else if (transfer_.too_large) {
        outcome.end = GetEnd::body_failed;
        outcome.error = fmt::format("the body is larger than {} bytes", request_.max_body_bytes);
    } else if (transfer_.cancelled) {
        outcome.end = GetEnd::cancelled;
    } else if (transfer_.stalled) {
        outcome.end = GetEnd::stalled;
    } else {
        // Whether the head had arrived decides between a body failure and a request failure.
        outcome.end = transfer_.response_arrived ? GetEnd::body_failed : GetEnd::request_failed;
        outcome.error = error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(code);
    }
    return outcome;
}

bool GetAttempts::poll() {
    return ends_now(transfer_);
}

GetOutcome GetAttempts::interrupted(std::string why) const {
    GetOutcome outcome =
        failed(transfer_.response_arrived ? GetEnd::body_failed : GetEnd::request_failed,
               std::move(why));
    // Status stays 0 when no response line had arrived.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &outcome.status);
    return outcome;
}

}  // namespace velutone::net
