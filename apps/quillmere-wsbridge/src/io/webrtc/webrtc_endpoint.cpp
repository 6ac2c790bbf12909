#include "io/webrtc/webrtc_endpoint.hpp"

#include "base/logger.hpp"
#include "metrics/metrics.hpp"
#include "io/net_address.hpp"
#include "webrtc/webrtc_peer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>


namespace wsbridge {

namespace {

using net::ip::udp;
using boost::system::error_code;
using logging::log;

// Larger than any datagram a browser sends here (its packets stay under the
// path MTU); a longer one is cut and then fails its own checks.
constexpr std::size_t RECEIVE_BUFFER_BYTES = 2048;

// How often usrsctp's timers run while an association lives: finer than its
// delayed acknowledgement (200 ms) and its shortest retransmission timeout.
constexpr auto SCTP_TICK = std::chrono::milliseconds(20);

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
net::ip::address unmapped(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

struct WebRtcEndpoint::Peer {
    WebRtcPeer peer;
    std::string label;  // the connection's
    net::steady_timer timer;
    std::shared_ptr<ChannelMailbox> mailbox;
    metrics::PeerState state = metrics::PeerState::answered;

    void move_to(metrics::PeerState next) {
        metrics::webrtc_peer_moved(state, next);
        state = next;
    }
};

WebRtcPeerHandle::WebRtcPeerHandle(std::shared_ptr<WebRtcEndpoint> endpoint, std::string ufrag)
    : endpoint_(std::move(endpoint)), ufrag_(std::move(ufrag)) {}

WebRtcPeerHandle::~WebRtcPeerHandle() {
    if (!endpoint_) return;
    auto& endpoint = *endpoint_;
    net::post(endpoint.socket_.get_executor(),
              [owner = std::move(endpoint_), ufrag = std::move(ufrag_)] { owner->close_peer(ufrag); });
}

Result<std::shared_ptr<WebRtcEndpoint>> WebRtcEndpoint::open(net::io_context& context,
                                                             const WebRtcOptions& options) {
    auto identity = DtlsIdentity::generate();
    if (!identity) return std::move(identity).error().context("make the WebRTC DTLS certificate");
    const auto endpoint = udp::endpoint(to_asio_address(options.listen.ip), options.listen.port);
    Socket socket(context);
    error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) socket.non_blocking(true, ec);  // a send that would block is a datagram lost, as on the wire
    auto bound = ec ? udp::endpoint() : socket.local_endpoint(ec);
    if (ec) return ErrorChain::from(ec).context(fmt::format("bind webrtc {}", options.listen));
    return std::shared_ptr<WebRtcEndpoint>(
        new WebRtcEndpoint(std::move(socket), to_socket_address(bound), options, std::move(*identity)));
}

WebRtcEndpoint::WebRtcEndpoint(Socket socket, SocketAddress local, WebRtcOptions options, DtlsIdentity identity)
    : socket_(std::move(socket)),
      local_(local),
      options_(std::move(options)),
      identity_(std::move(identity)),
      receive_buffer_(RECEIVE_BUFFER_BYTES),
      sctp_timers_(socket_.get_executor()) {}

WebRtcEndpoint::~WebRtcEndpoint() = default;

void WebRtcEndpoint::start() { receive(); }

Result<SocketAddress> WebRtcEndpoint::candidate_for(const net::ip::address& reached_at) const {
    if (options_.public_ip) return SocketAddress{*options_.public_ip, local_.port};
    if (!to_asio_address(local_.ip).is_unspecified()) return local_;
    const auto address = unmapped(reached_at);
    const bool same_family = address.is_v4() == (local_.ip.family == IpAddress::Family::v4);
    if (!same_family)
        return ErrorChain(fmt::format("the WebSocket was reached at {}, which the webrtc port {} cannot serve",
                                      address, local_));
    return SocketAddress{to_ip_address(address), local_.port};
}

Result<WebRtcEndpoint::Answered> WebRtcEndpoint::answer_offer(std::string_view offer_sdp,
                                                              const net::ip::address& reached_at, std::string label,
                                                              std::shared_ptr<ChannelMailbox> mailbox) {
    auto candidate = candidate_for(reached_at);
    if (!candidate) return std::move(candidate).error();
    auto answered = WebRtcPeer::answer(offer_sdp, identity_, *candidate);
    if (!answered) return std::move(answered).error();
    auto ufrag = answered->peer.local_ufrag();
    auto peer = std::make_unique<Peer>(
        Peer{std::move(answered->peer), std::move(label), net::steady_timer(socket_.get_executor()), mailbox});
    net::post(socket_.get_executor(),
              [self = shared_from_this(), peer = std::move(peer)]() mutable { self->take_peer(std::move(peer)); });
    return Answered{std::move(answered->answer_sdp), *candidate, WebRtcPeerHandle(shared_from_this(), ufrag)};
}

void WebRtcEndpoint::send_on_channel(const std::string& ufrag, std::vector<Datagram> messages) {
    net::post(socket_.get_executor(), [self = shared_from_this(), ufrag, messages = std::move(messages)] {
        auto found = self->peers_.find(ufrag);
        if (found == self->peers_.end()) return;
        auto& peer = *found->second;
        for (const auto& message : messages) {
            auto datagrams = peer.peer.send_on_channel(message);
            if (datagrams) self->send_to_remote(peer, *datagrams);
        }
    });
}

void WebRtcEndpoint::take_peer(std::unique_ptr<Peer> peer) {
    metrics::webrtc_peer_moved(std::nullopt, peer->state);
    auto ufrag = peer->peer.local_ufrag();
    peers_.emplace(std::move(ufrag), std::move(peer));
}

// The WebSocket ended, or the peer connection failed: the browser is told
// with an ABORT when the channel was up, and the peer is forgotten.
void WebRtcEndpoint::close_peer(const std::string& ufrag) {
    auto found = peers_.find(ufrag);
    if (found == peers_.end()) return;
    auto& peer = *found->second;
    send_to_remote(peer, peer.peer.abort_channel());
    peer.mailbox->open = false;
    for (const auto& source : peer.peer.sources())
        by_source_.erase(udp::endpoint(to_asio_address(source.ip), source.port));
    log().debug("[{}] webrtc peer connection closed", peer.label);
    metrics::webrtc_peer_moved(peer.state, std::nullopt);
    peers_.erase(found);
}

void WebRtcEndpoint::receive() {
    socket_.async_receive_from(net::buffer(receive_buffer_), sender_,
                               [self = shared_from_this()](error_code ec, std::size_t size) {
                                   if (ec == net::error::operation_aborted) return;
                                   // Any other failure concerns one datagram (an ICMP error
                                   // reported on a later receive): the port goes on.
                                   if (!ec) self->on_datagram({self->receive_buffer_.data(), size}, self->sender_);
                                   self->receive();
                               });
}

void WebRtcEndpoint::on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
    switch (classify_datagram(datagram)) {
        case DatagramKind::stun:
            return on_stun(datagram, source);
        case DatagramKind::dtls:
            return on_dtls(datagram, source);
        case DatagramKind::other:
            return;
    }
}

// A check names the session it is for; one that fails its session's checks
// is dropped without an answer and leaves nothing behind.
void WebRtcEndpoint::on_stun(std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
    auto ufrag = addressed_ufrag(datagram);
    if (!ufrag) return;
    auto found = peers_.find(*ufrag);
    if (found == peers_.end()) return;
    auto& peer = *found->second;
    auto progress = peer.peer.on_stun(datagram, to_socket_address(source));
    if (!progress) {
        metrics::webrtc_failed(metrics::WebRtcFailure::check);
        log().debug("[{}] webrtc check from {} dropped: {:#}", peer.label, source, progress.error());
        return;
    }
    if (progress->learned) by_source_.emplace(source, &peer);
    if (progress->ice_connected) {
        peer.move_to(metrics::PeerState::ice_connected);
        log().info("[{}] webrtc ICE connected from {}", peer.label, source);
    }
    for (const auto& response : progress->to_send) {
        error_code ec;
        socket_.send_to(net::buffer(response), source, 0, ec);
    }
}

// Only a source that passed a check reaches a DTLS session.
void WebRtcEndpoint::on_dtls(std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
    auto found = by_source_.find(source);
    if (found == by_source_.end()) return;
    auto& peer = *found->second;
    auto progress = peer.peer.on_dtls(datagram, to_socket_address(source));
    if (!progress) return fail_peer(peer, progress.error());
    if (progress->dtls_connected) {
        peer.move_to(metrics::PeerState::dtls_connected);
        log().info("[{}] webrtc DTLS connected ({})", peer.label, dtls_version_name(peer.peer.dtls_version()));
        run_sctp_timers();
    }
    carry(peer, *progress);
    if (peer.peer.dtls_state() == DtlsState::closed) return close_channel(peer);
    arm_timer(peer);
}

// Sends what a step produced and hands the channel's messages and state to
// the connection.
void WebRtcEndpoint::carry(Peer& peer, PeerProgress& progress) {
    send_to_remote(peer, progress.to_send);
    if (progress.channel_opened) {
        peer.move_to(metrics::PeerState::channel_open);
        peer.mailbox->open = true;
        log().info("[{}] webrtc data channel open", peer.label);
    }
    if (progress.channel_closed) close_channel(peer);
    if (progress.received.empty()) return;
    net::post(peer.mailbox->connection, [mailbox = peer.mailbox, messages = std::move(progress.received)]() mutable {
        for (auto& message : messages) {
            if (mailbox->inbox.size() == ChannelMailbox::INBOX_LIMIT) break;
            mailbox->inbox.push_back(std::move(message));
        }
        if (mailbox->wake) mailbox->wake();
    });
}

// The channel went down with the peer still there: the server's datagrams go
// back to the WebSocket.
void WebRtcEndpoint::close_channel(Peer& peer) {
    if (!peer.mailbox->open.exchange(false)) return;
    peer.move_to(metrics::PeerState::dtls_connected);
    log().info("[{}] webrtc data channel closed; datagrams go over the WebSocket", peer.label);
}

// usrsctp's timers, every tick while any association lives.
void WebRtcEndpoint::run_sctp_timers() {
    if (sctp_timers_running_) return;
    sctp_timers_running_ = true;
    sctp_timers_last_ = std::chrono::steady_clock::now();
    sctp_timers_.expires_after(SCTP_TICK);
    sctp_timers_.async_wait([self = shared_from_this()](error_code ec) {
        self->sctp_timers_running_ = false;
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        handle_sctp_timers(std::chrono::duration_cast<std::chrono::milliseconds>(now - self->sctp_timers_last_));
        bool any = false;
        std::vector<std::string> gone;
        for (auto& [ufrag, peer] : self->peers_) {
            if (!peer->peer.has_association()) continue;
            any = true;
            auto progress = peer->peer.after_sctp_timers();
            self->carry(*peer, progress);
            if (peer->peer.consent_expired(now)) gone.push_back(ufrag);
        }
        for (const auto& ufrag : gone) self->expire_consent(ufrag);
        if (any) self->run_sctp_timers();
    });
}

void WebRtcEndpoint::on_timer(const std::string& ufrag) {
    auto found = peers_.find(ufrag);
    if (found == peers_.end()) return;
    auto& peer = *found->second;
    auto progress = peer.peer.on_timeout();
    if (!progress) return fail_peer(peer, progress.error());
    carry(peer, *progress);
    arm_timer(peer);
}

// A browser that stopped its checks has gone (its network changed, its tab
// froze): the server's datagrams go back to the WebSocket, and the peer is
// forgotten.
void WebRtcEndpoint::expire_consent(const std::string& ufrag) {
    auto found = peers_.find(ufrag);
    if (found == peers_.end()) return;
    log().info("[{}] webrtc peer connection silent for {}s", found->second->label,
               WebRtcPeer::CONSENT_LIFETIME.count());
    close_channel(*found->second);
    close_peer(ufrag);
}

// The DTLS session's retransmission timer, while it runs one.
void WebRtcEndpoint::arm_timer(Peer& peer) {
    auto due = peer.peer.next_timeout();
    if (!due) {
        peer.timer.cancel();
        return;
    }
    peer.timer.expires_after(*due);
    peer.timer.async_wait([self = shared_from_this(), ufrag = peer.peer.local_ufrag()](error_code ec) {
        if (!ec) self->on_timer(ufrag);
    });
}

// A failed peer connection is forgotten, once its alert is on its way: what
// its browser sends next finds no state.
void WebRtcEndpoint::fail_peer(Peer& peer, const ErrorChain& error) {
    metrics::webrtc_failed(metrics::WebRtcFailure::dtls);
    send_to_remote(peer, peer.peer.take_outgoing());
    log().info("[{}] webrtc DTLS failed: {:#}", peer.label, error);
    close_channel(peer);
    const auto ufrag = peer.peer.local_ufrag();
    close_peer(ufrag);
}

void WebRtcEndpoint::send_to_remote(Peer& peer, const std::vector<Datagram>& datagrams) {
    const auto& remote = peer.peer.remote();
    if (!remote) return;
    const udp::endpoint destination(to_asio_address(remote->ip), remote->port);
    for (const auto& datagram : datagrams) {
        error_code ec;
        socket_.send_to(net::buffer(datagram), destination, 0, ec);
    }
}

}  // namespace wsbridge
