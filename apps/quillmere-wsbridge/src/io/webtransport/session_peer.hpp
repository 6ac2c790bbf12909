#pragma once

// One QUIC connection on the WebTransport port and the HTTP/3 connection it
// carries, on the endpoint's context: it is fed the datagrams routed to it,
// writes what the connection queued after every call that may have queued
// something, keeps the connection's timer, and ties its one session to the
// WebSocket connection whose token the CONNECT names.

#include "io/io_types.hpp"
#include "io/side_path.hpp"
#include "quic/quic_connection.hpp"
#include "webtransport/http3_server_connection.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace wsbridge {

struct SessionLink;

// What a peer needs of the port it lives on; the endpoint implements it.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    // Sends one packet from the port.
    virtual void send_packet(std::span<const std::uint8_t> packet, const QuicAddress& to) = 0;
    // Packets addressed to `id` go to the peer from now on, or no longer.
    virtual void route(const QuicConnectionId& id, const std::shared_ptr<class SessionPeer>& peer) = 0;
    virtual void unroute(const QuicConnectionId& id) = 0;
    // The connection a CONNECT's :path admits (a token redeemed), or null.
    virtual std::shared_ptr<SessionLink> redeem(std::string_view path) = 0;
    // The peer's session opened: it no longer counts as waiting for one.
    virtual void session_opened(const SessionPeer& peer) = 0;
    // The peer's QUIC connection ended: it is to be forgotten.
    virtual void peer_closed(const std::shared_ptr<SessionPeer>& peer) = 0;
};

class SessionPeer : public std::enable_shared_from_this<SessionPeer>,
                    private QuicConnectionListener,
                    private h3::Http3Transport {
public:
    // A peer for a client's first datagram (an Initial), or the reason the
    // connection could not start.
    static Result<std::shared_ptr<SessionPeer>> accept(SessionHost& host, net::io_context::executor_type executor,
                                                       std::shared_ptr<const QuicServerContext> context,
                                                       const QuicPath& path, std::span<const std::uint8_t> datagram);
    ~SessionPeer() override;
    SessionPeer(const SessionPeer&) = delete;
    SessionPeer& operator=(const SessionPeer&) = delete;

    // Routes the connection's first IDs to this peer; call once, after accept.
    void start();

    // A datagram routed to this peer.
    void receive(const QuicPath& path, std::span<const std::uint8_t> datagram);

    // The server's datagram messages for the browser, one session datagram
    // each; one that no longer fits is lost, as a datagram may be.
    void send_datagrams(const std::vector<Datagram>& messages);

    // The WebSocket connection ended: the session ends and the QUIC
    // connection closes.
    void end();
    // No session opened in time: the QUIC connection closes.
    void give_up();


    // The IDs the peer is routed by, for the endpoint to forget it by.
    const std::vector<QuicConnectionId>& routes() const { return routes_; }

private:
    SessionPeer(SessionHost& host, net::io_context::executor_type executor);

    // QuicConnectionListener
    void on_handshake_done() override;
    void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) override;
    void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) override;
    void on_datagram(std::span<const std::uint8_t> payload) override;
    void on_connection_id_added(const QuicConnectionId& id) override;
    void on_connection_id_retired(const QuicConnectionId& id) override;
    void on_closed(const QuicCloseReason& reason) override;

    // h3::Http3Transport
    std::optional<std::int64_t> open_uni_stream() override;
    void write_stream(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) override;
    void reset_stream(std::int64_t id, std::uint64_t app_error) override;
    bool send_datagram(std::span<const std::uint8_t> payload) override;
    void close(std::uint64_t app_error, std::string_view reason) override;

    // The HTTP/3 connection's handlers.
    bool accept_request(const h3::Request& request);
    void open_session();
    void deliver(std::span<const std::uint8_t> message);
    void close_session();

    void flush();
    void arm_timer();
    void on_timer();

    SessionHost& host_;
    std::unique_ptr<QuicConnection> connection_;
    h3::Http3ServerConnection h3_;
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                              net::io_context::executor_type>
        timer_;
    QuicTime timer_due_ = QuicTime::max();
    std::vector<QuicConnectionId> routes_;
    // Once a CONNECT named a token: its connection's link, the mailbox the
    // session's datagrams go to, and the label its log lines start with.
    std::weak_ptr<SessionLink> link_;
    std::shared_ptr<SideMailbox> mailbox_;
    std::string label_;
    bool flushing_ = false;
    bool driving_ = false;  // inside the connection's receive() or handle_expiry()
    bool forgotten_ = false;
};

}  // namespace wsbridge
