#include "update/https_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <memory>

#include "net/url.hpp"

namespace velutone::update {
namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

constexpr int kMaxRedirects = 5;

void ensure_curl_global() {
    static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)once;
}

// State of one transfer, shared with the write callback.
struct Transfer {
    const HttpsRequest& request;
    CURL* curl;
    net::LocationHeader location;
    std::uint64_t received = 0;
    bool started = false;
    bool too_large = false;
    long status = 0;

    // Called when the first body bytes arrive or the body ended empty. False stops the transfer.
    bool start() {
        started = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            return false;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0 && static_cast<std::uint64_t>(length) > request.max_body_bytes) {
            too_large = true;
            return false;
        }
        if (request.on_start) {
            request.on_start(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
        }
        return true;
    }

    bool take(const char* data, std::size_t size) {
        if (!started && !start()) {
            return false;
        }
        received += size;
        if (received > request.max_body_bytes) {
            too_large = true;
            return false;
        }
        if (request.on_chunk) {
            request.on_chunk({reinterpret_cast<const std::uint8_t*>(data), size});
        }
        return true;
    }
};

std::size_t take_header(char* line, std::size_t one, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->location.take(std::string_view(line, one * count));
    return one * count;
}

std::size_t write_body(char* data, std::size_t one, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t size = one * count;
    return transfer->take(data, size) ? size : 0;
}

// One request to `url` on `c`, no redirect followed: the final status, a redirect's status with
// its target in `redirect`, or libcurl's description of the failure.
std::expected<long, std::string> get_once(CURL* c, const HttpsRequest& request,
                                          const std::string& url,
                                          std::optional<std::string>& redirect) {
    curl_easy_reset(c);  // keeps the open connection
    Transfer transfer{request, c};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, take_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (!request.ca_bundle.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_bundle.c_str());
    }

    const CURLcode code = curl_easy_perform(c);
    if (transfer.too_large) {
        return std::unexpected(
            fmt::format("the body is larger than {} bytes", request.max_body_bytes));
    }
    if (code != CURLE_OK &&
        !(code == CURLE_WRITE_ERROR && transfer.started && transfer.status != 200)) {
        return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
    }
    if (!transfer.started) {
        transfer.start();  // empty body: the status and the start are settled now
    }
    // A body that was cut short on purpose leaves only the status to look at.
    if (const auto& target = transfer.location.value();
        target && transfer.status >= 300 && transfer.status <= 399) {
        redirect = net::resolve_url(url, *target).value_or(*target);
    }
    return transfer.status;
}

}  // namespace

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

std::expected<long, std::string> https_get(const HttpsRequest& request) {
    if (!is_https_url(request.url)) {
        return std::unexpected(fmt::format("{} is not an HTTPS address", request.url));
    }
    ensure_curl_global();
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        return std::unexpected(fmt::format("{}: libcurl could not create a transfer", request.url));
    }
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        std::optional<std::string> redirect;
        auto status = get_once(curl.get(), request, url, redirect);
        if (!status) {
            return std::unexpected(fmt::format("{}: {}", request.url, status.error()));
        }
        if (!redirect) {
            return *status;
        }
        if (redirects == kMaxRedirects) {
            return std::unexpected(
                fmt::format("{}: more than {} redirects", request.url, kMaxRedirects));
        }
        // A target of another scheme is left to libcurl, which takes https only.
        if (request.same_host_only && is_https_url(*redirect) &&
            !net::same_host(request.url, *redirect)) {
            return std::unexpected(
                fmt::format("{}: refused a redirect to another host: {}", request.url, *redirect));
        }
        url = std::move(*redirect);
    }
}

}  // namespace velutone::update
