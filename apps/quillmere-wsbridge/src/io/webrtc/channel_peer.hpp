#pragma once

// One WebRTC peer connection, on the worker of its WebSocket connection: its
// ICE-lite checks, DTLS session and data channel's association all run
// there, and the channel's messages go to and come from the relay without
// leaving the worker. Each source of the peer's that passed a check gets a
// socket of its own, connected to it on the shared port (channel_socket.hpp);
// until then, and for a source whose socket could not be made, the endpoint
// hands over what reaches the shared socket.

#include "io/io_types.hpp"
#include "io/webrtc/webrtc_endpoint.hpp"
#include "metrics/metrics.hpp"
#include "webrtc/webrtc_peer.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace wsbridge {

class ChannelPeer : public std::enable_shared_from_this<ChannelPeer> {
public:
    ChannelPeer(std::shared_ptr<WebRtcEndpoint> endpoint, WebRtcPeer peer, std::string label,
                std::shared_ptr<ChannelMailbox> mailbox);
    ~ChannelPeer();
    ChannelPeer(const ChannelPeer&) = delete;
    ChannelPeer& operator=(const ChannelPeer&) = delete;

    const ConnectionExecutor& executor() const { return mailbox_->connection; }

    // A datagram from `source` for this peer, on its worker.
    void on_datagram(std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& source);

    // Sends one datagram message to the browser over the data channel; one
    // the channel cannot take is lost.
    void send_on_channel(std::span<const std::uint8_t> message);

    // The WebSocket ended: the browser is told with an ABORT when the channel
    // was up, and the peer is forgotten. On its worker.
    void close();

private:
    struct Link;  // a source's own socket

    void on_stun(std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& source);
    void on_dtls(std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& source);
    void connect_to(const net::ip::udp::endpoint& source);
    void receive(const std::shared_ptr<Link>& link);
    void carry(PeerProgress& progress);
    void close_channel();
    void fail(const ErrorChain& error);
    void arm_timer();
    void on_timer();
    void run_sctp_tick();
    void send_to(const net::ip::udp::endpoint& destination, const std::vector<Datagram>& datagrams);
    void send_to_remote(const std::vector<Datagram>& datagrams);
    void move_to(metrics::PeerState next);

    std::shared_ptr<WebRtcEndpoint> endpoint_;
    WebRtcPeer peer_;
    std::string label_;  // the connection's
    std::shared_ptr<ChannelMailbox> mailbox_;
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                              ConnectionExecutor>
        timer_, sctp_tick_;
    bool sctp_tick_running_ = false;
    std::vector<std::shared_ptr<Link>> links_;  // one per source that passed a check
    metrics::PeerState state_ = metrics::PeerState::answered;
    bool closed_ = false;
};

}  // namespace wsbridge
