// A WebSocket client over TLS (wss) for one coroutine task.
//
// The opening handshake is the one RFC 6455 requires and nothing more: no extra header (Beast's
// own User-Agent is removed), no subprotocol, no compression. The server's certificate is checked
// against the given CA bundle (empty: the system store) and the host name or IP address. Pings
// are answered by the client itself and never delivered. There are no timeouts of the client's
// own. Error texts are the library's descriptions.
//
// Threads: construct the client with a strand and call every member from a task on that strand.
// `interrupt()` (also on the strand) ends the pending operation at once with an error; the abort
// of a task uses it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"

namespace velutone::net {

struct WssAddress {
    std::string host;          // name or IP address
    std::uint16_t port = 443;  //
    std::string path;          // "/..."
    std::string ca_bundle;     // PEM file of trusted CAs; empty: the system store
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port is 443 when not given.
WssAddress wss_address(std::string_view host_port, std::string path, std::string ca_bundle);

class WssClient {
  public:
    struct Received {
        enum class Kind { text, binary, close, end, error };
        Kind kind = Kind::error;
        std::string data;  // the message for text and binary; the description for error
    };

    explicit WssClient(boost::asio::any_io_executor strand);
    ~WssClient();
    WssClient(const WssClient&) = delete;
    WssClient& operator=(const WssClient&) = delete;

    // Looks up the host, connects, does the TLS handshake and the upgrade. Messages longer than
    // `max_message` bytes later end the connection with a read error.
    runtime::Task<std::expected<void, std::string>> connect(const WssAddress& address,
                                                            std::size_t max_message);

    // Sends one text message and waits until it is written.
    runtime::Task<std::expected<void, std::string>> send_text(std::string text);

    // The next whole message: text or binary; close (the server's close message, also when the
    // connection then fails before it is shut down cleanly); end (the connection ended without
    // one); error (any other failure, `data` describes it).
    runtime::Task<Received> receive();

    // Ends the pending operation with an error and closes the connection.
    void interrupt();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velutone::net
