/*
 * Runs the UDP port of the WebTransport sessions on one io_context. After open() and
 * start_sessions(), receive() drains the socket and on_datagram() hands each packet to the peer
 * its ID routes to, or to accept_connection(). Peers call back through the SessionHost methods to
 * send, route, redeem a token and report their opening or end. The peer maps have no lock and
 * belong to that context; other threads come in through posted calls, the token registry and the
 * locked certificate hash.
 */
#include "io/webtransport/webtransport_endpoint.hpp"

#include "base/logger.hpp"
#include "io/net_address.hpp"
#include "metrics/metrics.hpp"
#include "quic/quic_packet_header.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>  // sendto

#include <utility>

namespace wsbridge {

namespace {

using boost::system::error_code;
using logging::log;
using net::ip::udp;

// Room for the largest datagram a QUIC connection takes, and one byte more,
// so that a longer one is seen to be and is dropped.
constexpr std::size_t RECEIVE_BUFFER_BYTES = QUIC_MAX_RECEIVED_UDP_PAYLOAD + 1;

Result<std::shared_ptr<const QuicIdentity>> identity_for(const WebTransportOptions& options) {
    if (options.certificate) return QuicIdentity::load(options.certificate->certificate, options.certificate->key);
    auto made = QuicIdentity::generate();
    if (!made) return std::move(made).error().context("make the WebTransport certificate");
    return made;
}

QuicAddress quic_address(const udp::endpoint& endpoint) {
    return QuicAddress::from(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

}  // namespace

Result<std::shared_ptr<WebTransportEndpoint>> WebTransportEndpoint::open(net::io_context& context,
                                                                         const WebTransportOptions& options,
                                                                         WebTransportLimits limits) {
    const auto wanted = udp::endpoint(to_asio_address(options.listen.ip), options.listen.port);
    Socket socket(context);
    error_code ec;
    socket.open(wanted.protocol(), ec);
    if (!ec) socket.bind(wanted, ec);
    if (!ec) socket.non_blocking(true, ec);  // a send that would block is a packet lost, as on the wire
    // Asked of the socket rather than taken from the options: with port 0 the system picks the
    // port, and offer() must name the real one.
    const auto bound = ec ? udp::endpoint() : socket.local_endpoint(ec);
    if (ec) return ErrorChain::from(ec).context(fmt::format("bind webtransport {}", options.listen));
    auto identity = identity_for(options);
    if (!identity) return std::move(identity).error();
    auto server = QuicServerContext::create(std::move(*identity));
    if (!server) return std::move(server).error().context("start the WebTransport QUIC server");
    return std::shared_ptr<WebTransportEndpoint>(new WebTransportEndpoint(
        std::move(socket), to_socket_address(bound), options, std::move(*server), !options.certificate,
        limits));
}

WebTransportEndpoint::WebTransportEndpoint(Socket socket, SocketAddress local, WebTransportOptions options,
                                           std::shared_ptr<QuicServerContext> context, bool generated,
                                           WebTransportLimits limits)
    : socket_(std::move(socket)),
      local_(local),
      options_(std::move(options)),
      context_(std::move(context)),
      generated_(generated),
      limits_(limits),
      rotation_(socket_.get_executor()),
      receive_buffer_(RECEIVE_BUFFER_BYTES),
      overdue_(socket_.get_executor()) {
    error_code ignored;
    bound_ = quic_address(socket_.local_endpoint(ignored));
    if (generated_) certificate_hash_ = context_->identity()->certificate_hash();
}

WebTransportEndpoint::~WebTransportEndpoint() = default;

std::optional<CertificateHash> WebTransportEndpoint::certificate_hash() const {
    // Workers may read the hash for their replies while a renewal replaces it, so it is copied
    // under the lock.
    std::lock_guard lock(hash_mutex_);
    return certificate_hash_;
}

// Kept apart from the constructor because both calls need a shared_ptr to own the endpoint
// already.
void WebTransportEndpoint::start_sessions() {
    receive();
    if (generated_) renew_certificate_later();
}

// --- the certificate -----------------------------------------------------------

void WebTransportEndpoint::renew_certificate_later() {
    rotation_.expires_after(GENERATED_IDENTITY_ROTATION);
    // The weak reference keeps a wait of six days from holding the endpoint alive.
    rotation_.async_wait([weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        self->renew_certificate();
        // Armed again after a failure too: a 13-day certificate whose renewal fails on day 6 gets
        // another try on day 12.
        self->renew_certificate_later();
    });
}

// New connections show the new certificate, and new replies name its hash;
// open sessions keep theirs. A failure keeps the old one, which is valid for
// days yet, until the next try.
void WebTransportEndpoint::renew_certificate() {
    auto made = QuicIdentity::generate();
    if (!made) {
        log().warn("webtransport certificate not renewed, the current one stays: {:#}", made.error());
        return;
    }
    // Taken before the move below gives the identity away.
    const auto hash = (*made)->certificate_hash();
    context_->replace_identity(std::move(*made));
    std::lock_guard lock(hash_mutex_);
    certificate_hash_ = hash;
    log().info("webtransport certificate renewed");
}

// --- the port --------------------------------------------------------------------

void WebTransportEndpoint::receive() {
    sender_.length = sizeof sender_.storage;
    // The handler holds a shared pointer, so the endpoint lives as long as a read is pending.
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (ec == net::error::operation_aborted) return;
        // Everything waiting, then wait again: the socket is non-blocking.
        for (;;) {
            // recvfrom overwrites the length with the size of the sender's address, so it is set
            // back to the full room each time.
            self->sender_.length = sizeof self->sender_.storage;
            const auto got = ::recvfrom(self->socket_.native_handle(), self->receive_buffer_.data(),
                                        self->receive_buffer_.size(), MSG_DONTWAIT, self->sender_.data(),
                                        &self->sender_.length);
            if (got < 0) {
                // Would block: all read. Any other failure concerns one
                // datagram (an ICMP error reported on a later receive).
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                continue;
            }
            // The span points into the one receive buffer, which the next turn overwrites: whoever
            // needs the bytes later must copy them.
            self->on_datagram({self->receive_buffer_.data(), static_cast<std::size_t>(got)}, self->sender_);
        }
        self->receive();
    });
}

// A datagram goes to the connection its destination ID names; an Initial
// naming none starts one; a version this server does not speak is answered
// with the versions it does; anything else is dropped.
void WebTransportEndpoint::on_datagram(std::span<const std::uint8_t> datagram, const QuicAddress& from) {
    if (datagram.size() > QUIC_MAX_RECEIVED_UDP_PAYLOAD) return;
    const auto header = read_packet_header(datagram);
    if (!header) return;
    const QuicPath path{bound_, from};
    if (header->kind == QuicPacketKind::needs_version_negotiation) {
        const auto reply = version_negotiation_reply(datagram);
        if (!reply.empty()) send_packet(reply, from);
        return;
    }
    // Looked up before the kind is tested: a repeated Initial of a routed connection goes to its
    // peer instead of starting a second one.
    if (const auto found = routes_.find(header->destination); found != routes_.end()) {
        const auto peer = found->second;  // it may be forgotten while it receives
        return peer->receive(path, datagram);
    }
    if (header->kind == QuicPacketKind::initial) accept_connection(datagram, path);
}

void WebTransportEndpoint::accept_connection(std::span<const std::uint8_t> datagram, const QuicPath& path) {
    // Checked before any QUIC state is made for the client. Open sessions do not count: by default
    // the limit is reached with 4096 still waiting.
    if (without_session_.size() >= limits_.max_without_session) {
        metrics::webtransport_session(metrics::SessionResult::refused);
        log().debug("webtransport: an Initial dropped: {} QUIC connections wait for their session",
                    without_session_.size());
        return;
    }
    auto peer = SessionPeer::accept(*this, socket_.get_executor(), context_, path, datagram);
    if (!peer) {
        log().trace("webtransport: an Initial refused: {:#}", peer.error());
        return;
    }
    // peers_ owns the peer; without_session_ holds a bare pointer that must have its match there,
    // since the overdue check looks it up with at(). Both entries stand before start() can call
    // back.
    peers_.emplace(peer->get(), *peer);
    without_session_.emplace(peer->get(), std::chrono::steady_clock::now() + limits_.session_deadline);
    end_overdue_later();
    (*peer)->start();
}

// Every connection still without a session at its deadline is closed; the
// check runs while any waits, a few times per deadline.
void WebTransportEndpoint::end_overdue_later() {
    // One wait at a time: setting the timer again would cancel the pending wait and push the check
    // back with each new connection.
    if (overdue_running_ || without_session_.empty()) return;
    overdue_running_ = true;
    // The default 30 s gives a check every 7.5 s, so a connection may outstay its deadline by
    // about that much. The floor keeps a 3 ms deadline from dividing down to a zero wait.
    overdue_.expires_after(std::max(limits_.session_deadline / 4, std::chrono::milliseconds(1)));
    overdue_.async_wait([weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (!self) return;
        // Cleared first, or the call at the end would return without arming the timer.
        self->overdue_running_ = false;
        if (ec) return;
        const auto now = std::chrono::steady_clock::now();
        // Collected before any is closed, because give_up() can lead to peer_closed(), which
        // erases from the map being walked.
        std::vector<std::shared_ptr<SessionPeer>> overdue;
        for (const auto& [peer, deadline] : self->without_session_)
            if (deadline <= now) overdue.push_back(self->peers_.at(peer));
        if (!overdue.empty()) log().debug("webtransport: {} QUIC connections without a session closed", overdue.size());
        for (const auto& peer : overdue) peer->give_up();
        self->end_overdue_later();
    });
}

void WebTransportEndpoint::send_packet(std::span<const std::uint8_t> packet, const QuicAddress& to) {
    (void)::sendto(socket_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT, to.data(), to.length);
}

// An ID already routed passes to the new peer, which is why peer_closed() compares the owner
// before it erases a route.
void WebTransportEndpoint::route(const QuicConnectionId& id, const std::shared_ptr<SessionPeer>& peer) {
    routes_.insert_or_assign(id, peer);
}

void WebTransportEndpoint::unroute(const QuicConnectionId& id) { routes_.erase(id); }

std::shared_ptr<SessionLink> WebTransportEndpoint::redeem(std::string_view path) { return tokens_.redeem(path); }

void WebTransportEndpoint::session_opened(const SessionPeer& peer) { without_session_.erase(&peer); }

void WebTransportEndpoint::peer_closed(const std::shared_ptr<SessionPeer>& peer) {
    for (const auto& id : peer->routes()) {
        const auto found = routes_.find(id);
        if (found != routes_.end() && found->second == peer) routes_.erase(found);
    }
    // Done now, not in the posted erase, so that the place under the limit is free at once and the
    // overdue check passes the closed peer by.
    without_session_.erase(peer.get());
    // Destroyed once the call that closed it has returned.
    net::post(socket_.get_executor(), [self = shared_from_this(), key = peer.get()] { self->peers_.erase(key); });
}

// --- the connections' side ---------------------------------------------------------

void WebTransportEndpoint::send_to_session(std::shared_ptr<SessionLink> link, std::vector<Datagram> messages) {
    // The peer is looked up when the posted call runs, not now: if the session has gone by then,
    // the messages are dropped.
    net::post(socket_.get_executor(), [link = std::move(link), messages = std::move(messages)] {
        if (auto peer = link->peer.lock()) peer->send_datagrams(messages);
    });
}

void WebTransportEndpoint::end_session(std::shared_ptr<SessionLink> link) {
    net::post(socket_.get_executor(), [link = std::move(link)] {
        link->relay_ended = true;
        if (auto peer = link->peer.lock()) peer->end();
    });
}

// --- a connection's ticket -------------------------------------------------------------

Result<WebTransportTicket> WebTransportTicket::issue(std::shared_ptr<WebTransportEndpoint> endpoint,
                                                     ConnectionExecutor connection, std::string label) {
    // The registry keeps a weak reference to the link, so the token redeems to null once the
    // ticket and the other holders are gone.
    auto link = std::make_shared<SessionLink>(std::move(connection), std::move(label));
    auto token = endpoint->tokens().issue(link);
    if (!token) return std::move(token).error();
    return WebTransportTicket(std::move(endpoint), std::move(link), *token);
}

WebTransportTicket::WebTransportTicket(std::shared_ptr<WebTransportEndpoint> endpoint,
                                       std::shared_ptr<SessionLink> link, SessionToken token)
    : endpoint_(std::move(endpoint)), link_(std::move(link)), token_(token) {}

// The move leaves other's endpoint_ null, which tells its destructor not to withdraw the token
// that this ticket now holds.
WebTransportTicket::WebTransportTicket(WebTransportTicket&& other) noexcept
    : endpoint_(std::move(other.endpoint_)), link_(std::move(other.link_)), token_(other.token_) {}

WebTransportTicket::~WebTransportTicket() {
    // A token already redeemed is no longer in the registry, and withdrawing it then erases
    // nothing.
    if (endpoint_) endpoint_->tokens().withdraw(token_);
}

WebTransportOffer WebTransportTicket::offer() const {
    // The hash is read at the time of the call, so an offer made after a renewal names the new
    // certificate. A moved-from ticket has no endpoint to ask.
    return {endpoint_->local().port, token_, endpoint_->certificate_hash()};
}

}  // namespace wsbridge
