#include "io/webrtc/channel_peer.hpp"

#include "base/logger.hpp"
#include "io/net_address.hpp"
#include "io/webrtc/channel_socket.hpp"

#include <algorithm>

namespace wsbridge {

namespace {

using net::ip::udp;
using boost::system::error_code;
using logging::log;

}  // namespace

struct ChannelPeer::Link {
    Link(udp::endpoint remote, UdpSocket socket) : remote(remote), socket(std::move(socket)) {}

    udp::endpoint remote;
    UdpSocket socket;
    std::array<std::uint8_t, CHANNEL_RECEIVE_BUFFER_BYTES> buffer{};
    udp::endpoint sender;
};

ChannelPeer::ChannelPeer(std::shared_ptr<WebRtcEndpoint> endpoint, WebRtcPeer peer, std::string label,
                         std::shared_ptr<ChannelMailbox> mailbox)
    : endpoint_(std::move(endpoint)),
      peer_(std::move(peer)),
      label_(std::move(label)),
      mailbox_(std::move(mailbox)),
      timer_(mailbox_->connection),
      sctp_tick_(mailbox_->connection) {
    metrics::webrtc_peer_moved(std::nullopt, state_);
}

ChannelPeer::~ChannelPeer() { close(); }

void ChannelPeer::on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
    if (closed_) return;
    switch (classify_datagram(datagram)) {
        case DatagramKind::stun:
            return on_stun(datagram, source);
        case DatagramKind::dtls:
            return on_dtls(datagram, source);
        case DatagramKind::other:
            return;
    }
}

// A check that fails the session's checks is dropped without an answer and
// leaves nothing behind.
void ChannelPeer::on_stun(std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
    auto progress = peer_.on_stun(datagram, to_socket_address(source));
    if (!progress) {
        metrics::webrtc_failed(metrics::WebRtcFailure::check);
        log().debug("[{}] webrtc check from {} dropped: {:#}", label_, source, progress.error());
        return;
    }
    // Before the response: what the browser sends once it has it comes to
    // the source's own socket.
    if (progress->learned) connect_to(source);
    if (progress->ice_connected) {
        move_to(metrics::PeerState::ice_connected);
        log().info("[{}] webrtc ICE connected from {}", label_, source);
    }
    send_to(source, progress->to_send);
}

// Only a source that passed a check reaches the DTLS session.
void ChannelPeer::on_dtls(std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
    auto progress = peer_.on_dtls(datagram, to_socket_address(source));
    if (!progress) return fail(progress.error());
    if (progress->dtls_connected) {
        move_to(metrics::PeerState::dtls_connected);
        log().info("[{}] webrtc DTLS connected ({})", label_, dtls_version_name(peer_.dtls_version()));
        endpoint_->association_started();
        run_sctp_tick();
    }
    carry(*progress);
    if (peer_.dtls_state() == DtlsState::closed) return close_channel();
    arm_timer();
}

// A source that passed a check: the shared socket hands its DTLS to this
// peer, and it gets a socket of its own, which takes its datagrams from then on.
void ChannelPeer::connect_to(const udp::endpoint& source) {
    endpoint_->route_source(source, weak_from_this());
    auto socket = connected_socket(executor(), endpoint_->bound(), source);
    if (!socket) {
        log().debug("[{}] {:#}; its datagrams come through the shared port", label_, socket.error());
        return;
    }
    links_.push_back(std::make_shared<Link>(source, std::move(*socket)));
    receive(links_.back());
}

void ChannelPeer::receive(const std::shared_ptr<Link>& link) {
    link->socket.async_receive_from(
        net::buffer(link->buffer), link->sender, [self = shared_from_this(), link](error_code ec, std::size_t size) {
            if (ec == net::error::operation_aborted || self->closed_) return;
            // Any other failure concerns one datagram (an ICMP error reported
            // on a later receive): the socket goes on.
            if (!ec) {
                const std::span<const std::uint8_t> datagram(link->buffer.data(), size);
                if (link->sender == link->remote)
                    self->on_datagram(datagram, link->remote);
                else
                    self->endpoint_->reroute(datagram, link->sender);
            }
            self->receive(link);
        });
}

void ChannelPeer::send_on_channel(std::span<const std::uint8_t> message) {
    if (closed_) return;
    auto datagrams = peer_.send_on_channel(message);
    if (datagrams) send_to_remote(*datagrams);
}

// Sends what a step produced and hands the channel's messages and state to
// the relay, which runs on this worker too.
void ChannelPeer::carry(PeerProgress& progress) {
    send_to_remote(progress.to_send);
    if (progress.channel_opened) {
        move_to(metrics::PeerState::channel_open);
        mailbox_->open = true;
        log().info("[{}] webrtc data channel open", label_);
    }
    if (progress.channel_closed) close_channel();
    if (progress.received.empty()) return;
    for (auto& message : progress.received) {
        if (mailbox_->inbox.size() == ChannelMailbox::INBOX_LIMIT) break;
        mailbox_->inbox.push_back(std::move(message));
    }
    if (mailbox_->wake) mailbox_->wake();
}

// The channel went down with the peer still there: the server's datagrams go
// back to the WebSocket.
void ChannelPeer::close_channel() {
    if (!mailbox_->open.exchange(false)) return;
    move_to(metrics::PeerState::dtls_connected);
    log().info("[{}] webrtc data channel closed; datagrams go over the WebSocket", label_);
}

// A failed peer connection is forgotten, once its alert is on its way: what
// its browser sends next finds no state.
void ChannelPeer::fail(const ErrorChain& error) {
    metrics::webrtc_failed(metrics::WebRtcFailure::dtls);
    send_to_remote(peer_.take_outgoing());
    log().info("[{}] webrtc DTLS failed: {:#}", label_, error);
    close_channel();
    close();
}

void ChannelPeer::close() {
    if (closed_) return;
    send_to_remote(peer_.abort_channel());
    closed_ = true;
    mailbox_->open = false;
    std::vector<udp::endpoint> sources;
    for (const auto& source : peer_.sources()) sources.emplace_back(to_asio_address(source.ip), source.port);
    for (const auto& link : links_) {
        sources.push_back(link->remote);
        error_code ignored;
        link->socket.close(ignored);
    }
    links_.clear();
    timer_.cancel();
    sctp_tick_.cancel();
    endpoint_->forget(peer_.local_ufrag(), std::move(sources));
    log().debug("[{}] webrtc peer connection closed", label_);
    metrics::webrtc_peer_moved(state_, std::nullopt);
}

// The DTLS session's retransmission timer, while it runs one.
void ChannelPeer::arm_timer() {
    auto due = peer_.next_timeout();
    if (!due) {
        timer_.cancel();
        return;
    }
    timer_.expires_after(*due);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec && !self->closed_) self->on_timer();
    });
}

void ChannelPeer::on_timer() {
    auto progress = peer_.on_timeout();
    if (!progress) return fail(progress.error());
    carry(*progress);
    arm_timer();
}

// What usrsctp's timers sent, every tick while the association lives. A
// browser that stopped its checks has gone (its network changed, its tab
// froze): the server's datagrams go back to the WebSocket, and the peer is
// forgotten.
void ChannelPeer::run_sctp_tick() {
    if (sctp_tick_running_) return;
    sctp_tick_running_ = true;
    sctp_tick_.expires_after(SCTP_TICK);
    sctp_tick_.async_wait([self = shared_from_this()](error_code ec) {
        self->sctp_tick_running_ = false;
        if (ec || self->closed_ || !self->peer_.has_association()) return;
        auto progress = self->peer_.after_sctp_timers();
        self->carry(progress);
        if (self->peer_.consent_expired(std::chrono::steady_clock::now())) {
            log().info("[{}] webrtc peer connection silent for {}s", self->label_,
                       WebRtcPeer::CONSENT_LIFETIME.count());
            self->close_channel();
            return self->close();
        }
        self->run_sctp_tick();
    });
}

void ChannelPeer::send_to(const udp::endpoint& destination, const std::vector<Datagram>& datagrams) {
    const auto own = std::find_if(links_.begin(), links_.end(),
                                  [&](const auto& link) { return link->remote == destination; });
    for (const auto& datagram : datagrams) {
        if (own == links_.end()) {
            endpoint_->send_from_port(datagram, destination);
            continue;
        }
        error_code ec;
        (*own)->socket.send(net::buffer(datagram), 0, ec);
    }
}

void ChannelPeer::send_to_remote(const std::vector<Datagram>& datagrams) {
    const auto& remote = peer_.remote();
    if (!remote || datagrams.empty()) return;
    send_to(udp::endpoint(to_asio_address(remote->ip), remote->port), datagrams);
}

void ChannelPeer::move_to(metrics::PeerState next) {
    metrics::webrtc_peer_moved(state_, next);
    state_ = next;
}

}  // namespace wsbridge
