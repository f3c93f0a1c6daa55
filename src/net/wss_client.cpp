#include "net/wss_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>

namespace velutone::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadPiece = 64 * 1024;

bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The Host header: the port only when it is not the default one.
std::string host_header(const WssAddress& a) {
    const bool v6 = a.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + a.host + "]" : a.host;
    return a.port == 443 ? host : host + ":" + std::to_string(a.port);
}

}  // namespace

WssAddress wss_address(std::string_view host_port, std::string path, std::string ca_bundle) {
    WssAddress a{.path = std::move(path), .ca_bundle = std::move(ca_bundle)};
    std::string_view host = host_port;
    std::string_view port;
    if (host_port.starts_with('[')) {
        const auto close = host_port.find(']');
        host = host_port.substr(1, close == std::string_view::npos ? close : close - 1);
        if (close != std::string_view::npos && host_port.substr(close + 1).starts_with(':'))
            port = host_port.substr(close + 2);
    } else if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
        host = host_port.substr(0, colon);
        port = host_port.substr(colon + 1);
    }
    a.host = std::string(host);
    std::uint16_t value = 0;
    if (!port.empty() &&
        std::from_chars(port.data(), port.data() + port.size(), value).ec == std::errc())
        a.port = value;
    return a;
}

struct WssClient::Impl {
    explicit Impl(asio::any_io_executor strand)
        : tls(ssl::context::tls_client), resolver(strand), ws(strand, tls) {}

    ssl::context tls;
    tcp::resolver resolver;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    std::size_t max_message = 0;
    bool close_received = false;  // the peer's close message has arrived
};

WssClient::WssClient(asio::any_io_executor strand) : impl_(std::make_unique<Impl>(strand)) {}
WssClient::~WssClient() = default;

runtime::Task<std::expected<void, std::string>> WssClient::connect(const WssAddress& address,
                                                                   std::size_t max_message) {
    Impl& m = *impl_;
    boost::system::error_code ec;
    if (address.ca_bundle.empty())
        m.tls.set_default_verify_paths(ec);
    else
        m.tls.load_verify_file(address.ca_bundle, ec);
    if (ec)
        co_return std::unexpected("CA bundle: " + ec.message());

    // Named values, not temporaries, in the co_await expressions below (g++ 12 coroutines).
    const std::string service = std::to_string(address.port);
    const std::string host = host_header(address);
    auto [resolve_ec, endpoints] = co_await m.resolver.async_resolve(address.host, service, kTuple);
    if (resolve_ec)
        co_return std::unexpected(resolve_ec.message());

    auto [connect_ec, endpoint] =
        co_await beast::get_lowest_layer(m.ws).async_connect(endpoints, kTuple);
    if (connect_ec)
        co_return std::unexpected(connect_ec.message());

    auto& tls_stream = m.ws.next_layer();
    if (!is_ip_address(address.host) &&
        SSL_set_tlsext_host_name(tls_stream.native_handle(), address.host.c_str()) != 1)
        co_return std::unexpected(std::string("could not set the TLS server name"));
    // The stream's own settings: it copied the context's when it was made.
    tls_stream.set_verify_mode(ssl::verify_peer);
    tls_stream.set_verify_callback(ssl::host_name_verification(address.host));
    auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
    if (tls_ec)
        co_return std::unexpected(tls_ec.message());

    m.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    m.max_message = max_message;
    m.ws.control_callback([&m](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close)
            m.close_received = true;
    });
    auto [ws_ec] = co_await m.ws.async_handshake(host, address.path, kTuple);
    if (ws_ec)
        co_return std::unexpected(ws_ec.message());
    co_return std::expected<void, std::string>();
}

runtime::Task<std::expected<void, std::string>> WssClient::send_text(std::string text) {
    impl_->ws.text(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), kTuple);
    if (ec)
        co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>();
}

runtime::Task<WssClient::Received> WssClient::receive() {
    using Kind = Received::Kind;
    Impl& m = *impl_;
    m.buffer.clear();
    // The message is read in pieces so that the size cap is ours: a message over it ends the
    // read at once, and dropping the client drops the connection. (Beast's own message limit
    // would first start a closing handshake that a peer busy sending may never answer.)
    do {
        auto [ec, n] = co_await m.ws.async_read_some(m.buffer, kReadPiece, kTuple);
        // Beast answers the peer's close message and then shuts TLS down; a peer that closes TCP
        // without a close_notify makes that fail ("stream truncated"). After a close message any
        // such failure is the close itself.
        if (ec == websocket::error::closed || (ec && m.close_received))
            co_return Received{Kind::close, {}};
        if (ec == asio::error::eof)
            co_return Received{Kind::end, {}};
        if (ec)
            co_return Received{Kind::error, ec.message()};
        if (m.buffer.size() > m.max_message)
            co_return Received{Kind::error,
                               "message larger than " + std::to_string(m.max_message) + " bytes"};
    } while (!m.ws.is_message_done());
    co_return Received{m.ws.got_text() ? Kind::text : Kind::binary,
                       beast::buffers_to_string(m.buffer.data())};
}

void WssClient::interrupt() {
    impl_->resolver.cancel();
    beast::get_lowest_layer(impl_->ws).close();
}

}  // namespace velutone::net
