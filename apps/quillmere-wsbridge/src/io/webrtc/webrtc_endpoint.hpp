#pragma once

// The UDP port every WebRTC peer connection shares (--webrtc). Each peer
// connection lives on the worker of its WebSocket connection (channel_peer.hpp);
// the endpoint, on the main context, only routes what reaches the shared
// socket: a connectivity check to the session it names, and DTLS from a source
// that passed one to that source's peer. Once a source has passed a check, its
// peer receives from it on a socket of its own (channel_socket.hpp), so the
// datagrams of an open channel never pass through here.

#include "config/config.hpp"
#include "base/error.hpp"
#include "io/io_types.hpp"
#include "io/side_path.hpp"
#include "webrtc/dtls_session.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wsbridge {

// Larger than any datagram a browser sends to the channel's port (its packets
// stay under the path MTU); a longer one is cut and then fails its own checks.
inline constexpr std::size_t CHANNEL_RECEIVE_BUFFER_BYTES = 2048;

// How often usrsctp's timers run while an association lives, and each peer
// sends what they queued: finer than its delayed acknowledgement (200 ms) and
// its shortest retransmission timeout.
inline constexpr auto SCTP_TICK = std::chrono::milliseconds(20);

class ChannelPeer;

// What a peer connection and its WebSocket connection share, both on the
// connection's worker: whether the data channel is open, and the channel's
// messages on their way to the relay.
using ChannelMailbox = SideMailbox;

class WebRtcEndpoint : public std::enable_shared_from_this<WebRtcEndpoint> {
public:
    // Binds the port and makes the DTLS certificate. The endpoint routes on
    // `context` once started.
    static Result<std::shared_ptr<WebRtcEndpoint>> open(net::io_context& context, const WebRtcOptions& options);
    ~WebRtcEndpoint();
    WebRtcEndpoint(const WebRtcEndpoint&) = delete;
    WebRtcEndpoint& operator=(const WebRtcEndpoint&) = delete;

    // Receives until the context stops.
    void start();

    // Where the port is bound, and the certificate browsers are shown.
    SocketAddress local() const { return local_; }
    const CertificateFingerprint& fingerprint() const { return identity_.fingerprint(); }

    // Answers a browser's offer, on the connection's worker: the answer to
    // send back, and the peer connection, which lives on that worker (the
    // mailbox's) and which the endpoint routes to shortly after (before the
    // browser can have read the answer). `reached_at` is the address the
    // client reached the WebSocket at: the candidate, unless --webrtc or
    // --webrtc-public-ip names one.
    struct Answered {
        std::string answer_sdp;
        SocketAddress candidate;
        std::shared_ptr<ChannelPeer> peer;
    };
    Result<Answered> answer_offer(std::string_view offer_sdp, const net::ip::address& reached_at, std::string label,
                                  std::shared_ptr<ChannelMailbox> mailbox);

    // What a peer tells the endpoint, from its worker: a source of its that
    // passed a check (DTLS from it that reaches the shared socket goes to the
    // peer), that its association started (usrsctp's timers must run), and
    // that it is gone (its session and sources are forgotten).
    void route_source(const net::ip::udp::endpoint& source, std::weak_ptr<ChannelPeer> peer);
    void association_started();
    void forget(const std::string& ufrag, std::vector<net::ip::udp::endpoint> sources);

    // Sends a datagram from the shared port, from any thread: for a
    // destination no peer socket is connected to.
    void send_from_port(std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& destination);

    // The shared port's address, to bind a peer's own socket to.
    net::ip::udp::endpoint bound() const { return bound_; }

    // Hands a datagram that reached a peer's socket from a source the socket
    // is not connected to (one that slipped in before connect) to whoever it
    // is for.
    void reroute(std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& source);

private:
    using Socket = net::basic_datagram_socket<net::ip::udp, net::io_context::executor_type>;
    struct Route {
        std::weak_ptr<ChannelPeer> peer;
        ConnectionExecutor executor;
    };

    WebRtcEndpoint(Socket socket, net::ip::udp::endpoint bound, WebRtcOptions options, DtlsIdentity identity);

    Result<SocketAddress> candidate_for(const net::ip::address& reached_at) const;
    void take_route(std::string ufrag, Route route);
    void receive();
    void on_datagram(std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& source);
    void hand_to(const Route& route, std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& source);
    void run_sctp_timers();

    Socket socket_;
    net::ip::udp::endpoint bound_;
    SocketAddress local_;
    WebRtcOptions options_;
    DtlsIdentity identity_;
    std::vector<std::uint8_t> receive_buffer_;
    net::ip::udp::endpoint sender_;
    // Touched only on the endpoint's context.
    std::unordered_map<std::string, Route> sessions_;         // by the bridge's ufrag
    std::map<net::ip::udp::endpoint, Route> by_source_;        // sources that passed a check
    net::steady_timer sctp_timers_;                            // runs while an association lives
    bool sctp_timers_running_ = false;
    std::chrono::steady_clock::time_point sctp_timers_last_{};
};

}  // namespace wsbridge
