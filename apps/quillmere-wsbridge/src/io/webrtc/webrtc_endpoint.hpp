#pragma once

// The UDP port every WebRTC peer connection shares (--webrtc): it answers the
// browsers' connectivity checks as an ICE-lite agent and runs each peer's
// DTLS server, telling them apart by the checked source they come from.

#include "config/config.hpp"
#include "webrtc/dtls_session.hpp"
#include "base/error.hpp"
#include "io/io_types.hpp"
#include "webrtc/webrtc_peer.hpp"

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

class WebRtcEndpoint;

// What a peer connection on the endpoint's context and its WebSocket
// connection on a worker share: whether the data channel is open, and the
// channel's messages on their way to the connection.
struct ChannelMailbox {
    explicit ChannelMailbox(ConnectionExecutor executor) : connection(std::move(executor)) {}

    // Whether the server's datagrams go over the channel; the endpoint sets it.
    std::atomic<bool> open{false};

    // The rest is the connection's, touched only on its worker.
    ConnectionExecutor connection;
    std::deque<Datagram> inbox;   // the client's datagrams from the channel, oldest first
    std::function<void()> wake;   // set while the relay waits for the inbox

    // Past this many waiting, the channel's messages are dropped, as a full
    // socket buffer drops datagrams.
    static constexpr std::size_t INBOX_LIMIT = 256;
};

// A connection's peer connection at the endpoint; it ends when the handle
// goes, whichever thread that happens on.
class WebRtcPeerHandle {
public:
    WebRtcPeerHandle(std::shared_ptr<WebRtcEndpoint> endpoint, std::string ufrag);
    ~WebRtcPeerHandle();
    WebRtcPeerHandle(WebRtcPeerHandle&&) noexcept = default;
    WebRtcPeerHandle& operator=(WebRtcPeerHandle&&) = delete;

    WebRtcEndpoint& endpoint() const { return *endpoint_; }
    const std::string& ufrag() const { return ufrag_; }

private:
    std::shared_ptr<WebRtcEndpoint> endpoint_;  // null once moved from
    std::string ufrag_;
};

class WebRtcEndpoint : public std::enable_shared_from_this<WebRtcEndpoint> {
public:
    // Binds the port and makes the DTLS certificate. The endpoint serves on
    // `context` once started; every peer's state lives on that context.
    static Result<std::shared_ptr<WebRtcEndpoint>> open(net::io_context& context, const WebRtcOptions& options);
    ~WebRtcEndpoint();
    WebRtcEndpoint(const WebRtcEndpoint&) = delete;
    WebRtcEndpoint& operator=(const WebRtcEndpoint&) = delete;

    // Receives until the context stops.
    void start();

    // Where the port is bound, and the certificate browsers are shown.
    SocketAddress local() const { return local_; }
    const CertificateFingerprint& fingerprint() const { return identity_.fingerprint(); }

    // Answers a browser's offer, from any thread: the answer to send back,
    // and the peer connection, which the endpoint takes on shortly after
    // (before the browser can have read the answer). `reached_at` is the
    // address the client reached the WebSocket at: the candidate, unless
    // --webrtc or --webrtc-public-ip names one.
    struct Answered {
        std::string answer_sdp;
        SocketAddress candidate;
        WebRtcPeerHandle peer;
    };
    // The peer hands the channel's messages and state to `mailbox`.
    Result<Answered> answer_offer(std::string_view offer_sdp, const net::ip::address& reached_at, std::string label,
                                  std::shared_ptr<ChannelMailbox> mailbox);

    // Sends datagram messages to a peer's browser over its data channel, from
    // any thread; those that cannot go are dropped.
    void send_on_channel(const std::string& ufrag, std::vector<Datagram> messages);

private:
    struct Peer;
    using Socket = net::basic_datagram_socket<net::ip::udp, net::io_context::executor_type>;

    WebRtcEndpoint(Socket socket, SocketAddress local, WebRtcOptions options, DtlsIdentity identity);
    friend class WebRtcPeerHandle;

    Result<SocketAddress> candidate_for(const net::ip::address& reached_at) const;
    void receive();
    void on_datagram(std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& source);
    void on_stun(std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& source);
    void on_dtls(std::span<const std::uint8_t> datagram, const net::ip::udp::endpoint& source);
    void on_timer(const std::string& ufrag);
    void take_peer(std::unique_ptr<Peer> peer);
    void close_peer(const std::string& ufrag);
    void fail_peer(Peer& peer, const ErrorChain& error);
    void send_to_remote(Peer& peer, const std::vector<Datagram>& datagrams);
    void arm_timer(Peer& peer);
    void carry(Peer& peer, PeerProgress& progress);
    void close_channel(Peer& peer);
    void run_sctp_timers();
    void expire_consent(const std::string& ufrag);

    Socket socket_;
    SocketAddress local_;
    WebRtcOptions options_;
    DtlsIdentity identity_;
    std::vector<std::uint8_t> receive_buffer_;
    net::ip::udp::endpoint sender_;
    // Touched only on the endpoint's context.
    std::unordered_map<std::string, std::unique_ptr<Peer>> peers_;  // by the bridge's ufrag
    std::map<net::ip::udp::endpoint, Peer*> by_source_;              // sources that passed a check
    net::steady_timer sctp_timers_;                                  // runs while an association lives
    bool sctp_timers_running_ = false;
    std::chrono::steady_clock::time_point sctp_timers_last_{};
};

}  // namespace wsbridge
