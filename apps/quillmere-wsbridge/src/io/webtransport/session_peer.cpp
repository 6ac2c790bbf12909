#include "io/webtransport/session_peer.hpp"

#include "base/logger.hpp"
#include "io/webtransport/session_link.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace wsbridge {

namespace {

using logging::log;

constexpr auto H3_NO_ERROR = static_cast<std::uint64_t>(h3::H3Code::no_error);
constexpr auto H3_INTERNAL_ERROR = static_cast<std::uint64_t>(h3::H3Code::internal_error);

}  // namespace

Result<std::shared_ptr<SessionPeer>> SessionPeer::accept(SessionHost& host, net::io_context::executor_type executor,
                                                         std::shared_ptr<const QuicServerContext> context,
                                                         const QuicPath& path, std::span<const std::uint8_t> datagram) {
    std::shared_ptr<SessionPeer> peer(new SessionPeer(host, executor));
    auto connection = QuicConnection::accept(std::move(context), path, datagram, QuicClock::now(), peer.get());
    if (!connection) return std::move(connection).error();
    peer->connection_ = std::move(*connection);
    metrics::quic_connection_open(+1);
    return peer;
}

SessionPeer::SessionPeer(SessionHost& host, net::io_context::executor_type executor)
    : host_(host),
      h3_(*this, h3::Http3ServerConnection::Handlers{
                     [this](const h3::Request& request) { return accept_request(request); },
                     [this] { open_session(); },
                     [this](std::span<const std::uint8_t> message) { deliver(message); },
                     [this] { close_session(); },
                 }),
      timer_(executor) {}

SessionPeer::~SessionPeer() {
    if (connection_) metrics::quic_connection_open(-1);
}

void SessionPeer::start() {
    on_connection_id_added(connection_->original_destination_id());
    for (const auto& id : connection_->connection_ids()) on_connection_id_added(id);
    flush();
}

void SessionPeer::receive(const QuicPath& path, std::span<const std::uint8_t> datagram) {
    driving_ = true;
    connection_->receive(path, datagram, QuicClock::now());
    driving_ = false;
    flush();
}

void SessionPeer::send_datagrams(const std::vector<Datagram>& messages) {
    for (const auto& message : messages) h3_.send_datagram(message);
    flush();
}

void SessionPeer::end() {
    if (auto link = link_.lock()) link->relay_ended = true;
    if (connection_->closed()) return;
    h3_.end_session();
    connection_->close(H3_NO_ERROR, "the WebSocket connection ended");
    flush();
}

void SessionPeer::give_up() {
    if (connection_->closed()) return;
    connection_->close(H3_NO_ERROR, "no session in time");
    flush();
}

// --- the QUIC connection's events --------------------------------------------

void SessionPeer::on_handshake_done() { h3_.start(); }

void SessionPeer::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) {
    h3_.take_stream_data(stream_id, bytes, fin);
}

void SessionPeer::on_stream_reset(std::int64_t stream_id, std::uint64_t) { h3_.take_stream_reset(stream_id); }

void SessionPeer::on_datagram(std::span<const std::uint8_t> payload) { h3_.take_datagram(payload); }

void SessionPeer::on_connection_id_added(const QuicConnectionId& id) {
    if (std::find(routes_.begin(), routes_.end(), id) != routes_.end()) return;
    routes_.push_back(id);
    host_.route(id, shared_from_this());
}

void SessionPeer::on_connection_id_retired(const QuicConnectionId& id) {
    std::erase(routes_, id);
    host_.unroute(id);
}

void SessionPeer::on_closed(const QuicCloseReason& reason) {
    if (!label_.empty()) log().debug("[{}] webtransport QUIC connection closed: {}", label_, reason.message);
    h3_.take_connection_closed();
}

// --- what the HTTP/3 connection asks of its transport ------------------------

std::optional<std::int64_t> SessionPeer::open_uni_stream() {
    auto stream = connection_->open_uni_stream();
    if (!stream) return std::nullopt;
    return *stream;
}

// A stream write that does not fit the connection's buffer fails the
// connection: HTTP/3 cannot go on with a stream cut short.
void SessionPeer::write_stream(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) {
    if (auto written = connection_->write_stream(id, bytes, fin); !written) {
        log().debug("webtransport stream {} write failed: {:#}", id, written.error());
        connection_->close(H3_INTERNAL_ERROR, "stream write failed");
    }
}

void SessionPeer::reset_stream(std::int64_t id, std::uint64_t app_error) { connection_->reset_stream(id, app_error); }

bool SessionPeer::send_datagram(std::span<const std::uint8_t> payload) { return connection_->send_datagram(payload); }

void SessionPeer::close(std::uint64_t app_error, std::string_view reason) {
    connection_->close(app_error, std::string(reason));
}

// --- the session -------------------------------------------------------------

// A CONNECT is admitted by a live token of a connection whose relay goes on;
// its path is "/" and the token.
bool SessionPeer::accept_request(const h3::Request& request) {
    std::shared_ptr<SessionLink> link;
    if (request.path.starts_with('/')) link = host_.redeem(std::string_view(request.path).substr(1));
    if (!link || link->relay_ended) {
        metrics::webtransport_session(metrics::SessionResult::refused);
        log().debug("webtransport session refused: its token is unknown, used or expired");
        return false;
    }
    link_ = link;
    mailbox_ = link->mailbox;
    label_ = link->label;
    link->peer = weak_from_this();
    return true;
}

void SessionPeer::open_session() {
    auto link = link_.lock();
    if (!link) return end();
    metrics::webtransport_session(metrics::SessionResult::opened);
    metrics::webtransport_session_open(+1);
    host_.session_opened(*this);
    link->room = h3_.datagram_room(connection_->max_datagram_payload());
    mailbox_->open = true;
    log().info("[{}] webtransport session open", label_);
}

// The session's datagram for the relay, on the connection's worker.
void SessionPeer::deliver(std::span<const std::uint8_t> message) {
    net::post(mailbox_->connection, [mailbox = mailbox_, bytes = Datagram(message.begin(), message.end())]() mutable {
        if (mailbox->inbox.size() == SideMailbox::INBOX_LIMIT) return;
        mailbox->inbox.push_back(std::move(bytes));
        if (mailbox->wake) mailbox->wake();
    });
}

void SessionPeer::close_session() {
    metrics::webtransport_session_open(-1);
    mailbox_->open = false;
    if (auto link = link_.lock()) link->room = 0;
    log().info("[{}] webtransport session closed; datagrams go over the WebSocket", label_);
}

// --- I/O -----------------------------------------------------------------------

// Writes what the connection queued, re-arms its timer, and, once it has
// closed, has the endpoint forget it. A listener's call may queue more while
// this runs; the loop writes until nothing is left. Inside the connection's
// own calls it waits for them to return.
void SessionPeer::flush() {
    if (flushing_ || driving_ || forgotten_) return;
    flushing_ = true;
    constexpr std::size_t BATCH = 16;
    const auto sink = [this](std::span<const std::uint8_t> packet, const QuicAddress& to) {
        host_.send_packet(packet, to);
    };
    while (connection_->write_packets(QuicClock::now(), sink, BATCH) == BATCH) {
    }
    flushing_ = false;
    if (connection_->closed()) {
        forgotten_ = true;
        timer_.cancel();
        host_.peer_closed(shared_from_this());
        return;
    }
    if (auto link = link_.lock(); link && h3_.session_is_open())
        link->room = h3_.datagram_room(connection_->max_datagram_payload());
    arm_timer();
}

void SessionPeer::arm_timer() {
    const auto due = connection_->expiry();
    if (due == timer_due_) return;
    timer_due_ = due;
    timer_.expires_at(due);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        self->on_timer();
    });
}

void SessionPeer::on_timer() {
    timer_due_ = QuicTime::max();
    driving_ = true;
    connection_->handle_expiry(QuicClock::now());
    driving_ = false;
    // A session whose WebSocket connection went without saying so ends too.
    if (h3_.session_is_open() && link_.expired()) return end();
    flush();
}

}  // namespace wsbridge
