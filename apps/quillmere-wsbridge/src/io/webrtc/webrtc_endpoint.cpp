#include "io/webrtc/webrtc_endpoint.hpp"

#include "io/net_address.hpp"
#include "io/webrtc/channel_peer.hpp"
#include "io/webrtc/channel_socket.hpp"
#include "metrics/metrics.hpp"
#include "webrtc/sctp_association.hpp"
#include "webrtc/webrtc_peer.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>  // sendto

namespace wsbridge {

namespace {

using net::ip::udp;
using boost::system::error_code;

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
net::ip::address unmapped(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

Result<std::shared_ptr<WebRtcEndpoint>> WebRtcEndpoint::open(net::io_context& context,
                                                             const WebRtcOptions& options) {
    auto identity = DtlsIdentity::generate();
    if (!identity) return std::move(identity).error().context("make the WebRTC DTLS certificate");
    const auto endpoint = udp::endpoint(to_asio_address(options.listen.ip), options.listen.port);
    Socket socket(context);
    error_code ec;
    ec = bind_shared_port(socket, endpoint);
    if (!ec) socket.non_blocking(true, ec);  // a send that would block is a datagram lost, as on the wire
    auto bound = ec ? udp::endpoint() : socket.local_endpoint(ec);
    if (ec) return ErrorChain::from(ec).context(fmt::format("bind webrtc {}", options.listen));
    return std::shared_ptr<WebRtcEndpoint>(new WebRtcEndpoint(std::move(socket), bound, options, std::move(*identity)));
}

WebRtcEndpoint::WebRtcEndpoint(Socket socket, udp::endpoint bound, WebRtcOptions options, DtlsIdentity identity)
    : socket_(std::move(socket)),
      bound_(bound),
      local_(to_socket_address(bound)),
      options_(std::move(options)),
      identity_(std::move(identity)),
      receive_buffer_(CHANNEL_RECEIVE_BUFFER_BYTES),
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
    const auto executor = mailbox->connection;
    auto peer = std::make_shared<ChannelPeer>(shared_from_this(), std::move(answered->peer), std::move(label),
                                              std::move(mailbox));
    net::post(socket_.get_executor(), [self = shared_from_this(), ufrag = std::move(ufrag),
                                       route = Route{peer, executor}]() mutable {
        self->take_route(std::move(ufrag), std::move(route));
    });
    return Answered{std::move(answered->answer_sdp), *candidate, std::move(peer)};
}

void WebRtcEndpoint::take_route(std::string ufrag, Route route) {
    if (route.peer.expired()) return;  // its connection ended before the endpoint heard of it
    sessions_.emplace(std::move(ufrag), std::move(route));
}

void WebRtcEndpoint::route_source(const udp::endpoint& source, std::weak_ptr<ChannelPeer> peer) {
    auto locked = peer.lock();
    if (!locked) return;
    const auto executor = locked->executor();
    net::post(socket_.get_executor(), [self = shared_from_this(), source, route = Route{std::move(peer), executor}] {
        if (!route.peer.expired()) self->by_source_.insert_or_assign(source, route);
    });
}

void WebRtcEndpoint::association_started() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->run_sctp_timers(); });
}

void WebRtcEndpoint::forget(const std::string& ufrag, std::vector<udp::endpoint> sources) {
    net::post(socket_.get_executor(), [self = shared_from_this(), ufrag, sources = std::move(sources)] {
        self->sessions_.erase(ufrag);
        for (const auto& source : sources) self->by_source_.erase(source);
    });
}

void WebRtcEndpoint::send_from_port(std::span<const std::uint8_t> datagram, const udp::endpoint& destination) {
    // The system call alone, which any thread may make on the socket.
    (void)::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT, destination.data(),
                   static_cast<socklen_t>(destination.size()));
}

void WebRtcEndpoint::reroute(std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
    net::post(socket_.get_executor(),
              [self = shared_from_this(), bytes = Datagram(datagram.begin(), datagram.end()), source] {
                  self->on_datagram(bytes, source);
              });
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

// A check goes to the session it names, DTLS to the peer of a source that
// passed one; the peer checks each again, and anything else is dropped here.
void WebRtcEndpoint::on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
    switch (classify_datagram(datagram)) {
        case DatagramKind::stun: {
            auto ufrag = addressed_ufrag(datagram);
            if (!ufrag) return;
            auto found = sessions_.find(*ufrag);
            if (found != sessions_.end()) hand_to(found->second, datagram, source);
            return;
        }
        case DatagramKind::dtls: {
            auto found = by_source_.find(source);
            if (found != by_source_.end()) hand_to(found->second, datagram, source);
            return;
        }
        case DatagramKind::other:
            return;
    }
}

void WebRtcEndpoint::hand_to(const Route& route, std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
    auto peer = route.peer.lock();
    if (!peer) return;
    net::post(route.executor, [peer = std::move(peer), bytes = Datagram(datagram.begin(), datagram.end()), source] {
        peer->on_datagram(bytes, source);
    });
}

// usrsctp's timers, every tick while any association lives; each peer sends
// what they queued on its own tick.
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
        if (sctp_associations_live()) self->run_sctp_timers();
    });
}

}  // namespace wsbridge
