#include "io/relay.hpp"

#include "io/datagram_burst.hpp"
#include "wire/frame.hpp"
#include "base/logger.hpp"
#include "io/message_limits.hpp"
#include "io/net_address.hpp"
#include "io/rejection.hpp"
#include "io/relay_guard.hpp"
#include "io/webrtc/webrtc_link.hpp"
#include "webrtc/webrtc_signal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <span>
#include <variant>
#include <vector>

namespace wsbridge {

namespace {

using net::ip::udp;
using boost::system::error_code;
using logging::log;

// The longest datagram message: the port, then the largest payload. Both
// directions keep at most this much: a longer client message is only counted,
// a longer datagram is cut to it (and then refused by the encoder).
constexpr std::size_t DATAGRAM_MESSAGE_BYTES = MAX_PACKET_BYTES + 2;

std::string debug_result(const Result<void>& result) {
    return result ? "Ok(())" : fmt::format("Err({:?})", result.error());
}

std::string_view half_name(Half half) { return half == Half::ws_to_udp ? "ws→udp" : "udp→ws"; }

// The signalling a connection with a WebRTC link may do beside its
// datagrams. The half that reads takes the client's offer; the half that
// writes sends the reply, as a WebSocket has one writer at a time.
struct Signalling {
    WebRtcLink* link = nullptr;
    std::optional<std::string> reply;  // owed to the client, not yet written

    std::size_t longest_message() const {
        return link ? std::max(DATAGRAM_MESSAGE_BYTES, MAX_SIGNAL_MESSAGE_BYTES) : DATAGRAM_MESSAGE_BYTES;
    }
};

// A text message is the WebRTC offer, when the connection may make one: its
// reply is handed to the writing half, woken from its wait for a datagram.
bool took_offer(Signalling& signalling, std::span<const std::uint8_t> message, UdpSocket& udp) {
    if (!signalling.link) return false;
    auto reply = signalling.link->reply_to({reinterpret_cast<const char*>(message.data()), message.size()});
    if (!reply) return false;
    signalling.reply = std::move(reply);
    error_code ignored;
    udp.cancel(ignored);
    return true;
}

// Where a client's frame goes: the route's address, at a port on the
// allowlist; a frame for any other port ends the relay. `what` names the
// frame's path in the error.
Result<udp::endpoint> destination_of(const Frame& frame, const Route& route, std::string_view what,
                                     const std::string& label) {
    if (!route.allows(frame.port))
        return ErrorChain(fmt::format("[{}] {} destination port {} not on allowlist (login={}, world={})", label, what,
                                      frame.port, route.login_port, route.world_port));
    return udp::endpoint(route.ip, frame.port);
}

// Whether the client's datagram may go now (--max-datagram-rate); one over
// the rate is dropped with its warning.
bool admitted(RelayGuard& guard, const udp::endpoint& destination, const std::string& label) {
    if (guard.admit_client_datagram()) return true;
    guard.drop(metrics::DropReason::rate, "[{}] dropping datagram to {}: over the client datagram rate", label,
               destination);
    return false;
}

// Client to server: one binary message, one datagram.
net::awaitable<Result<void>> forward_ws_to_udp(WebSocket& ws, UdpSocket& udp, const Route& route,
                                               RelayGuard& guard, Signalling& signalling, const std::string& label) {
    std::vector<std::uint8_t> message;  // reused: it keeps its size, at most the longest message
    for (;;) {
        auto [read_ec, message_size] = co_await read_message_keeping(ws, message, signalling.longest_message());
        if (read_ec == websocket::error::closed) {
            log().debug("[{}] received ws close", label);
            co_return Result<void>{};
        }
        // The end of the TCP stream without a Close lands here too, as an
        // error: a client that vanished (a crash, a cut network, a proxy that
        // dropped it) is told apart from an orderly close in the closing line.
        if (read_ec) co_return ErrorChain::from(read_ec).context(fmt::format("[{}] ws read", label));
        auto kept = std::span<const std::uint8_t>(message).first(std::min(message_size, message.size()));
        if (!ws.got_binary()) {
            if (took_offer(signalling, kept, udp)) continue;
            co_return ErrorChain(fmt::format("[{}] post-handshake non-binary ws frame is not part of the protocol", label));
        }

        auto frame = decode_frame(kept, message_size);
        if (!frame) co_return std::move(frame).error().context(fmt::format("[{}] decode ws frame", label));
        auto destination = destination_of(*frame, route, "ws frame", label);
        if (!destination) co_return std::move(destination).error();
        if (!admitted(guard, *destination, label)) continue;
        auto [send_ec, sent] = co_await udp.async_send_to(net::buffer(frame->payload.data(), frame->payload.size()),
                                                          *destination, use_nothrow);
        if (send_ec)
            co_return ErrorChain::from(send_ec).context(fmt::format("[{}] udp send_to {}", label, *destination));
        if (sent != frame->payload.size())
            co_return ErrorChain(fmt::format("[{}] short udp write to {}: {}/{} bytes", label, *destination, sent,
                                             frame->payload.size()));
        guard.saw_datagram(metrics::Direction::to_server, sent);
        log().trace("[{}] ws→udp {} bytes → {}", label, sent, *destination);
    }
}

// Client to server over the data channel: each message, one datagram, under
// the checks of the WebSocket's. The endpoint fills the mailbox and wakes
// the wait; the wait ends when the relay does.
net::awaitable<Result<void>> forward_channel_to_udp(ChannelMailbox& mailbox, UdpSocket& udp, const Route& route,
                                                    RelayGuard& guard, const std::string& label) {
    net::steady_timer arrival(udp.get_executor());
    mailbox.wake = [&arrival] { arrival.cancel(); };
    struct Unhook {
        ChannelMailbox& mailbox;
        ~Unhook() { mailbox.wake = nullptr; }
    } unhook{mailbox};
    for (;;) {
        if (mailbox.inbox.empty()) {
            arrival.expires_at(net::steady_timer::time_point::max());
            co_await arrival.async_wait(use_nothrow);
            auto state = co_await net::this_coro::cancellation_state;
            if (state.cancelled() != net::cancellation_type::none) co_return Result<void>{};
            continue;
        }
        const auto message = std::move(mailbox.inbox.front());
        mailbox.inbox.pop_front();
        auto frame = decode_frame(message);
        if (!frame) co_return std::move(frame).error().context(fmt::format("[{}] decode data channel message", label));
        auto destination = destination_of(*frame, route, "data channel message", label);
        if (!destination) co_return std::move(destination).error();
        if (!admitted(guard, *destination, label)) continue;
        auto [send_ec, sent] = co_await udp.async_send_to(net::buffer(frame->payload.data(), frame->payload.size()),
                                                          *destination, use_nothrow);
        if (send_ec)
            co_return ErrorChain::from(send_ec).context(fmt::format("[{}] udp send_to {}", label, *destination));
        guard.saw_channel_datagram(metrics::Direction::to_server, sent);
        log().trace("[{}] channel→udp {} bytes → {}", label, sent, *destination);
    }
}

// Client to server on both paths, when the connection has a WebRTC link: the
// first to end ends both.
net::awaitable<Result<void>> forward_client_to_udp(WebSocket& ws, UdpSocket& udp, const Route& route,
                                                   RelayGuard& guard, Signalling& signalling,
                                                   const std::string& label) {
    using namespace net::experimental::awaitable_operators;
    auto first = co_await (forward_ws_to_udp(ws, udp, route, guard, signalling, label) ||
                           forward_channel_to_udp(signalling.link->mailbox(), udp, route, guard, label));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::get<1>(std::move(first));
}

// Whether a datagram comes from one of the route's two ports; any other is
// dropped with its warning. The address is checked first, so a stranger's
// datagram never produces the port warning.
bool from_route(const udp::endpoint& source, const Route& route, RelayGuard& guard, const std::string& label) {
    if (!same_ip(source.address(), route.ip)) {
        guard.drop(metrics::DropReason::source_address,
                   "[{}] dropping datagram from unexpected source ip {}: expected {}", label, source.address(),
                   route.ip);
        return false;
    }
    if (!route.allows(source.port())) {
        guard.drop(metrics::DropReason::source_port,
                   "[{}] dropping datagram from {}: source port not on allowlist (login={}, world={})", label, source,
                   route.login_port, route.world_port);
        return false;
    }
    return true;
}

// Makes the burst's datagrams from the route into their messages, the port in
// front of each, in the order received; a stranger's is dropped with its
// warning. A datagram too long to relay stops it there: those before it are
// still sent, as they were when each was written before the next was received.
Result<void> make_messages(DatagramBurst& burst, const Route& route, RelayGuard& guard, const std::string& label) {
    auto& messages = burst.messages();
    std::size_t kept = 0;
    Result<void> outcome;
    for (const auto& message : messages) {
        if (!from_route(message.source, route, guard, label)) continue;
        auto framed = encode_frame_in_place(message.source.port(), burst.bytes_of(message));
        if (!framed) {
            outcome = std::move(framed).error().context(fmt::format("[{}] encode ws frame from {}", label, message.source));
            break;
        }
        messages[kept++] = message;
    }
    messages.resize(kept);
    return outcome;
}

// Tells the client stream, while a burst is written, whether another message
// of the burst follows the one being written; cleared however the writes end,
// so that no later write is held back.
class MoreFollows {
public:
    explicit MoreFollows(ClientStream& stream) : stream_(stream) {}
    ~MoreFollows() { stream_.set_more_follows(false); }
    MoreFollows(const MoreFollows&) = delete;
    MoreFollows& operator=(const MoreFollows&) = delete;
    void set(bool more) { stream_.set_more_follows(more); }

private:
    ClientStream& stream_;
};

// Writes a burst's messages, one binary message per datagram, in order. Written
// here, not in a coroutine of its own, which would cost an allocation per
// burst. All but the last are marked as followed by more, so that the burst
// leaves in as few segments as it fills.
net::awaitable<Result<void>> send_burst(WebSocket& ws, DatagramBurst& burst, RelayGuard& guard,
                                        const std::string& label) {
    const auto& messages = burst.messages();
    MoreFollows more(ws.next_layer());
    for (const auto& message : messages) {
        more.set(&message != &messages.back());
        auto bytes = burst.bytes_of(message);
        auto [send_ec, sent] = co_await ws.async_write(net::buffer(bytes.data(), bytes.size()), use_nothrow);
        if (send_ec) co_return ErrorChain::from(send_ec).context(fmt::format("[{}] ws send", label));
        guard.saw_datagram(metrics::Direction::to_client, message.payload_size());
        log().trace("[{}] udp→ws {} bytes ← {}", label, message.payload_size(), message.source);
    }
    co_return Result<void>{};
}

// Hands a burst's messages to the data channel, which sends each as it is:
// a message the channel cannot take is lost, as a datagram may be.
void send_over_channel(WebRtcLink& link, DatagramBurst& burst, RelayGuard& guard, const std::string& label) {
    std::vector<Datagram> messages;
    messages.reserve(burst.messages().size());
    for (const auto& message : burst.messages()) {
        auto bytes = burst.bytes_of(message);
        messages.emplace_back(bytes.begin(), bytes.end());
        guard.saw_channel_datagram(metrics::Direction::to_client, message.payload_size());
        log().trace("[{}] udp→channel {} bytes ← {}", label, message.payload_size(), message.source);
    }
    link.send_on_channel(std::move(messages));
}

// Writes the reply the client is owed, as one text message.
net::awaitable<Result<void>> send_reply(WebSocket& ws, Signalling& signalling, const std::string& label) {
    auto reply = std::move(*signalling.reply);
    signalling.reply.reset();
    ws.text(true);
    auto [send_ec, sent] = co_await ws.async_write(net::buffer(reply), use_nothrow);
    ws.binary(true);
    if (send_ec) co_return ErrorChain::from(send_ec).context(fmt::format("[{}] ws send webrtc reply", label));
    co_return Result<void>{};
}

// Server to client: one datagram, one binary message, taken in bursts. The
// socket is read only once it is readable, or while the last burst left more
// behind, so a wake costs one receive: no read that finds nothing, and no
// buffer held between wakes. The first look goes straight to the socket: a
// datagram that came before the relay began raised no readiness it could wait for.
net::awaitable<Result<void>> forward_udp_to_ws(WebSocket& ws, UdpSocket& udp, const Route& route,
                                               RelayGuard& guard, Signalling& signalling, const std::string& label) {
    bool more_may_wait = true;
    for (;;) {
        if (signalling.reply)
            if (auto sent = co_await send_reply(ws, signalling, label); !sent) co_return sent;
        if (!more_may_wait) {
            auto [wait_ec] = co_await udp.async_wait(UdpSocket::wait_read, use_nothrow);
            // Woken to write a reply, unless the relay is ending.
            if (wait_ec == net::error::operation_aborted && signalling.reply) {
                auto state = co_await net::this_coro::cancellation_state;
                if (state.cancelled() == net::cancellation_type::none) continue;
            }
            if (wait_ec) co_return ErrorChain::from(wait_ec).context(fmt::format("[{}] udp recv_from", label));
        }
        auto burst = DatagramBurst::receive_waiting(udp, DATAGRAM_MESSAGE_BYTES);
        if (!burst) co_return std::move(burst).error().context(fmt::format("[{}] udp recv_from", label));
        more_may_wait = !burst->emptied_the_socket();
        if (burst->empty()) continue;

        auto made = make_messages(*burst, route, guard, label);
        if (signalling.link && signalling.link->channel_open()) {
            send_over_channel(*signalling.link, *burst, guard, label);
            if (!made) co_return made;
            continue;
        }
        auto sent = co_await send_burst(ws, *burst, guard, label);
        if (!sent) co_return sent;
        if (!made) co_return made;
    }
}

// The race's result, after logging which half exited.
Result<void> reported(RaceOutcome outcome, const std::string& label) {
    log().debug("[{}] {} half exited: {}", label, half_name(outcome.winner), debug_result(outcome.result));
    return std::move(outcome.result);
}

net::awaitable<Result<void>> finish_relay(net::awaitable<RaceOutcome> halves, const std::string& label) {
    co_return reported(co_await std::move(halves), label);
}

}  // namespace

net::awaitable<Result<void>> relay(WebSocket& ws, UdpSocket& udp, const Route& route, const RelayControls& controls,
                                   std::shared_ptr<GoAway> go_away, const std::string& label, WebRtcLink* webrtc) {
    ws.next_layer().read_ahead_when_busy();
    RelayGuard guard(ws.get_executor(), controls, std::move(go_away), label);
    Signalling signalling{webrtc, std::nullopt};
    auto to_server = webrtc ? forward_client_to_udp(ws, udp, route, guard, signalling, label)
                            : forward_ws_to_udp(ws, udp, route, guard, signalling, label);
    auto halves = race(std::move(to_server), forward_udp_to_ws(ws, udp, route, guard, signalling, label));
    // Without a watch, the halves are awaited here: no frame of their own.
    if (!guard.watches()) co_return reported(co_await std::move(halves), label);

    using namespace net::experimental::awaitable_operators;
    auto first = co_await (finish_relay(std::move(halves), label) || guard.watch());
    guard.finish();
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    // The watch ended it (the idle timeout, or the drain): the halves have
    // unwound, so the Close is the last thing on the wire, and it is not
    // waited for.
    co_await send_close_without_waiting(ws, websocket::close_code::going_away, guard.close_reason());
    co_return std::get<1>(std::move(first));
}

net::awaitable<RaceOutcome> race(net::awaitable<Result<void>> ws_to_udp, net::awaitable<Result<void>> udp_to_ws) {
    using namespace net::experimental::awaitable_operators;
    auto winner = co_await (std::move(ws_to_udp) || std::move(udp_to_ws));
    if (winner.index() == 0) co_return RaceOutcome{Half::ws_to_udp, std::get<0>(std::move(winner))};
    co_return RaceOutcome{Half::udp_to_ws, std::get<1>(std::move(winner))};
}

}  // namespace wsbridge
