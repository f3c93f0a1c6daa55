// A small HTTP(S) server on 127.0.0.1 for the updater tests: answers GET requests from a table of
// canned responses, one request per connection, on a thread of its own. TLS with the given
// certificate and key, or plain HTTP when they are empty. The port is chosen by the system.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velutone::test {

// Tests call set, url and requests from their own thread while io_ runs on thread_: accept_loop
// spawns one serve coroutine per connection, serve does the TLS handshake when needed and hands
// the stream to exchange, which reads one request, builds the reply from routes_ in reply_to, and
// writes it. routes_ and requests_ are touched only under mutex_.
class LoopbackHttpServer {
  public:
    struct Response {
        unsigned status = 200;
        std::string body;
        std::string content_type = "application/json";
        // The body then goes out with Transfer-Encoding chunked instead of a length.
        bool chunked = false;  // no Content-Length: the length is unknown to the client
        std::string location;  // a Location header, for redirects
        // Sends the headers with a Content-Length one byte over the body, then the body, and
        // keeps the connection open without sending anything more until the server ends.
        bool hold = false;
    };

    // TLS when both files are given, plain HTTP otherwise.
    LoopbackHttpServer(const std::filesystem::path& cert = {},
                       const std::filesystem::path& key = {})
        : tls_(!cert.empty()), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        // Only cert decides TLS; key is loaded only in that case.
        if (tls_) {
            ssl_.use_certificate_chain_file(cert.string());
            ssl_.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
        }
        // The accept loop is queued before io_.run starts, so run has work from the start and does
        // not return at once.
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~LoopbackHttpServer() {
        // stop abandons pending operations, including the hour-long waits of held connections, so
        // join does not wait for them.
        io_.stop();
        thread_.join();
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    void set(const std::string& path, Response response) {
        // Locked because the io_ thread reads routes_ while tests set routes; a second set for the
        // same path replaces the first.
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(response);
    }

    // acceptor_ was bound to port 0, so its local endpoint reports the port the system chose.
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    std::string url(const std::string& path) const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
               path;
    }

    // The request targets seen so far, in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    using tcp = boost::asio::ip::tcp;
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Reply = boost::beast::http::response<boost::beast::http::string_body>;

    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            // Any accept error ends the loop, and no further connections are served.
            if (ec) {
                co_return;
            }
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    Reply reply_to(const Request& request) {
        std::lock_guard lock(mutex_);
        // The target is recorded before the lookup, so requests answered with 404 appear in
        // requests() too.
        requests_.emplace_back(request.target());
        Reply reply;
        reply.version(11);
        // keep_alive(false) makes the reply carry Connection: close, matching the one request read
        // per connection in exchange.
        reply.keep_alive(false);
        const auto it = routes_.find(std::string(request.target()));
        if (it == routes_.end()) {
            reply.result(404);
            // prepare_payload on the empty body sets Content-Length: 0.
            reply.prepare_payload();
            return reply;
        }
        const Response& r = it->second;
        reply.result(r.status);
        reply.set(boost::beast::http::field::content_type, r.content_type);
        if (!r.location.empty()) {
            reply.set(boost::beast::http::field::location, r.location);
        }
        reply.body() = r.body;
        if (r.chunked) {
            reply.chunked(true);
        } else {
            reply.prepare_payload();
        }
        return reply;
    }

    template <typename Stream>
    boost::asio::awaitable<void> exchange(Stream& stream) {
        boost::system::error_code ec;
        auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
        boost::beast::flat_buffer buffer;
        Request request;
        co_await boost::beast::http::async_read(stream, buffer, request, token);
        // A connection that closes or sends a malformed request gets no reply.
        if (ec) {
            co_return;
        }
        Reply reply = reply_to(request);
        if (!held(request)) {
            co_await boost::beast::http::async_write(stream, reply, token);
            co_return;
        }
        // For a held route the declared length is one byte more than is sent: the header goes out
        // through a serializer and the body through a plain asio write, so the client keeps
        // waiting for the last byte while the hour-long timer keeps the connection open.
        reply.content_length(reply.body().size() + 1);
        boost::beast::http::response_serializer<boost::beast::http::string_body> head(reply);
        co_await boost::beast::http::async_write_header(stream, head, token);
        co_await boost::asio::async_write(stream, boost::asio::buffer(reply.body()), token);
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                          std::chrono::hours(1));
        co_await forever.async_wait(token);
    }

    bool held(const Request& request) const {
        std::lock_guard lock(mutex_);
        const auto it = routes_.find(std::string(request.target()));
        return it != routes_.end() && it->second.hold;
    }

    boost::asio::awaitable<void> serve(tcp::socket socket) {
        boost::system::error_code ec;
        auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
        if (!tls_) {
            co_await exchange(socket);
            // ec absorbs shutdown errors such as a peer that has already closed.
            socket.shutdown(tcp::socket::shutdown_both, ec);
            co_return;
        }
        boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
        // A failed handshake ends the connection with no reply.
        co_await stream.async_handshake(boost::asio::ssl::stream_base::server, token);
        if (ec) {
            co_return;
        }
        co_await exchange(stream);
        co_await stream.async_shutdown(token);
    }

    bool tls_;
    boost::asio::io_context io_;
    boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
    // Declared after io_ because the constructor builds it from io_, and members are initialised
    // in declaration order.
    tcp::acceptor acceptor_;
    std::thread thread_;
    // mutable so the const requests and held can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::vector<std::string> requests_;
};

}  // namespace velutone::test
