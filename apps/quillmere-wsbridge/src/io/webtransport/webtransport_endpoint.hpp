#pragma once

// The UDP port every WebTransport session arrives on (--webtransport), and
// the one-time tokens that tie a session to its WebSocket connection. The
// endpoint lives on the main context; each connection holds it by a shared
// pointer, as it holds the WebRTC port.
//
// The QUIC and HTTP/3 session layers are not wired in yet: the port is bound
// (so that a taken or foreign address fails the start) and the tokens are
// issued with the handshake reply, but no packet is read from the port.

#include "base/error.hpp"
#include "config/config.hpp"
#include "io/io_types.hpp"
#include "io/webtransport/session_tokens.hpp"
#include "wire/server_hello.hpp"

#include <memory>
#include <optional>
#include <string>

namespace wsbridge {

// What a WebTransport session reaches its WebSocket connection by: the
// connection's worker and its label. The connection owns it; a token holds
// it by a weak reference, so a session never outlives its connection.
struct SessionLink {
    ConnectionExecutor connection;
    std::string label;
};

class WebTransportEndpoint : public std::enable_shared_from_this<WebTransportEndpoint> {
public:
    // Binds the port, without SO_REUSEADDR: a second bridge on it fails.
    static Result<std::shared_ptr<WebTransportEndpoint>> open(net::io_context& context,
                                                              const WebTransportOptions& options);
    WebTransportEndpoint(const WebTransportEndpoint&) = delete;
    WebTransportEndpoint& operator=(const WebTransportEndpoint&) = delete;

    // Where the port is bound: its port goes to every handshake reply.
    SocketAddress local() const { return local_; }

    // The SHA-256 of the certificate made at start-up, which browsers are
    // given to trust it. Filled from the QUIC identity once that is wired in;
    // until then, and with a --tls-cert pair, none (the reply leaves it out).
    std::optional<CertificateHash> certificate_hash() const { return certificate_hash_; }

    SessionTokens<SessionLink>& tokens() { return tokens_; }

    // The QUIC receive loop will start here, on the endpoint's context, once
    // the session layer is wired in. Not called yet: nothing reads the port.
    void start_sessions();

private:
    using Socket = net::basic_datagram_socket<net::ip::udp, net::io_context::executor_type>;

    WebTransportEndpoint(Socket socket, SocketAddress local, WebTransportOptions options);

    Socket socket_;
    SocketAddress local_;
    WebTransportOptions options_;  // the certificate pair the QUIC identity is to load
    std::optional<CertificateHash> certificate_hash_;
    SessionTokens<SessionLink> tokens_;
};

// A connection's admission to its WebTransport session: a token bound to the
// connection's link, named by the handshake reply, and withdrawn when the
// ticket ends with the connection.
class WebTransportTicket {
public:
    static Result<WebTransportTicket> issue(std::shared_ptr<WebTransportEndpoint> endpoint,
                                            ConnectionExecutor connection, std::string label);
    ~WebTransportTicket();
    WebTransportTicket(WebTransportTicket&& other) noexcept;
    WebTransportTicket& operator=(WebTransportTicket&&) = delete;
    WebTransportTicket(const WebTransportTicket&) = delete;
    WebTransportTicket& operator=(const WebTransportTicket&) = delete;

    // What the handshake reply says of the session: the port, the token, and
    // the hash of a certificate made at start-up.
    WebTransportOffer offer() const;

private:
    WebTransportTicket(std::shared_ptr<WebTransportEndpoint> endpoint, std::shared_ptr<SessionLink> link,
                       SessionToken token);

    std::shared_ptr<WebTransportEndpoint> endpoint_;  // null once moved from
    std::shared_ptr<SessionLink> link_;
    SessionToken token_;
};

}  // namespace wsbridge
