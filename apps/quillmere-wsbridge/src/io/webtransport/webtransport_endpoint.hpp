#pragma once

// The UDP port every WebTransport session arrives on (--webtransport), and
// the one-time tokens that tie a session to its WebSocket connection. The
// endpoint lives on the main context, and so do its QUIC connections
// (session_peer.hpp): it reads the port, routes each datagram by its
// destination connection ID, starts a connection from an acceptable Initial,
// and keeps the certificate the connections show. Each WebSocket connection
// holds it by a shared pointer, as it holds the WebRTC port.

#include "base/error.hpp"
#include "config/config.hpp"
#include "io/io_types.hpp"
#include "quic/quic_server_context.hpp"
#include "io/webtransport/session_link.hpp"
#include "io/webtransport/session_peer.hpp"
#include "io/webtransport/session_tokens.hpp"
#include "wire/server_hello.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wsbridge {

// What a flood of Initials may take: at most `max_without_session` QUIC
// connections wait for their session at once, and each waits at most
// `session_deadline` from its first datagram (a token lives no longer), however
// busy its client keeps it; later Initials are dropped.
struct WebTransportLimits {
    std::size_t max_without_session = 4096;
    std::chrono::milliseconds session_deadline = SESSION_TOKEN_LIFETIME;
};

// A certificate made at start-up is replaced this often, for the connections
// that come after: it is valid for 13 days, and a browser given its hash must
// be able to open a session with it for as long as the WebSocket lives.
inline constexpr std::chrono::hours GENERATED_IDENTITY_ROTATION{6 * 24};

class WebTransportEndpoint : public std::enable_shared_from_this<WebTransportEndpoint>, private SessionHost {
public:
    // Binds the port, without SO_REUSEADDR: a second bridge on it fails; and
    // loads the --tls-cert pair or makes a certificate.
    static Result<std::shared_ptr<WebTransportEndpoint>> open(net::io_context& context,
                                                              const WebTransportOptions& options,
                                                              WebTransportLimits limits = {});
    ~WebTransportEndpoint() override;
    WebTransportEndpoint(const WebTransportEndpoint&) = delete;
    WebTransportEndpoint& operator=(const WebTransportEndpoint&) = delete;

    // Where the port is bound: its port goes to every handshake reply.
    SocketAddress local() const { return local_; }

    // The SHA-256 of the certificate made at start-up (the current one, once
    // replaced), which browsers are given to trust it; none with a --tls-cert
    // pair. From any thread.
    std::optional<CertificateHash> certificate_hash() const;

    SessionTokens<SessionLink>& tokens() { return tokens_; }

    // Reads the port and serves sessions until the context stops; a
    // certificate made at start-up is renewed every GENERATED_IDENTITY_ROTATION.
    void start_sessions();

    // Makes a new certificate for the connections that come after, on the
    // endpoint's context (its timer's work; tests call it at will). A failure
    // keeps the current one.
    void renew_certificate();

    // Hands the server's datagram messages to the connection's session, from
    // the connection's worker; and ends its session when the relay ends.
    void send_to_session(std::shared_ptr<SessionLink> link, std::vector<Datagram> messages);
    void end_session(std::shared_ptr<SessionLink> link);

    // On the endpoint's context, for tests: QUIC connections open now, and
    // those of them still waiting for a session.
    std::size_t connection_count() const { return peers_.size(); }
    std::size_t connections_without_session() const { return without_session_.size(); }

private:
    using Socket = net::basic_datagram_socket<net::ip::udp, net::io_context::executor_type>;

    WebTransportEndpoint(Socket socket, SocketAddress local, WebTransportOptions options,
                         std::shared_ptr<QuicServerContext> context, bool generated, WebTransportLimits limits);

    void receive();
    void on_datagram(std::span<const std::uint8_t> datagram, const QuicAddress& from);
    void accept_connection(std::span<const std::uint8_t> datagram, const QuicPath& path);
    void renew_certificate_later();
    void end_overdue_later();

    // SessionHost
    void send_packet(std::span<const std::uint8_t> packet, const QuicAddress& to) override;
    void route(const QuicConnectionId& id, const std::shared_ptr<SessionPeer>& peer) override;
    void unroute(const QuicConnectionId& id) override;
    std::shared_ptr<SessionLink> redeem(std::string_view path) override;
    void session_opened(const SessionPeer& peer) override;
    void peer_closed(const std::shared_ptr<SessionPeer>& peer) override;

    Socket socket_;
    SocketAddress local_;
    QuicAddress bound_;
    WebTransportOptions options_;
    std::shared_ptr<QuicServerContext> context_;  // its identity is replaced on the endpoint's context only
    bool generated_;                               // the certificate was made here, and is rotated
    WebTransportLimits limits_;
    mutable std::mutex hash_mutex_;
    std::optional<CertificateHash> certificate_hash_;
    SessionTokens<SessionLink> tokens_;
    net::steady_timer rotation_;
    std::vector<std::uint8_t> receive_buffer_;
    QuicAddress sender_;
    // On the endpoint's context only.
    std::unordered_map<QuicConnectionId, std::shared_ptr<SessionPeer>> routes_;
    std::unordered_map<const SessionPeer*, std::shared_ptr<SessionPeer>> peers_;
    // The connections waiting for their session, by when each must have one.
    std::unordered_map<const SessionPeer*, std::chrono::steady_clock::time_point> without_session_;
    net::steady_timer overdue_;  // runs while any waits
    bool overdue_running_ = false;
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

    // What the connection's side of the session is reached by.
    const std::shared_ptr<WebTransportEndpoint>& endpoint() const { return endpoint_; }
    const std::shared_ptr<SessionLink>& link() const { return link_; }

private:
    WebTransportTicket(std::shared_ptr<WebTransportEndpoint> endpoint, std::shared_ptr<SessionLink> link,
                       SessionToken token);

    std::shared_ptr<WebTransportEndpoint> endpoint_;  // null once moved from
    std::shared_ptr<SessionLink> link_;
    SessionToken token_;
};

}  // namespace wsbridge
