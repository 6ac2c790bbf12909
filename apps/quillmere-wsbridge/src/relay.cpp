#include "relay.hpp"

#include "frame.hpp"
#include "logger.hpp"
#include "message_limits.hpp"
#include "net_address.hpp"
#include "rejection.hpp"
#include "relay_guard.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <variant>
#include <vector>

namespace wsbridge {

namespace {

using net::ip::udp;
using logging::log;

// The longest datagram message: the port, then the largest payload. Both
// directions keep at most this much: a longer client message is only counted,
// a longer datagram is cut to it (and then refused by the encoder).
constexpr std::size_t DATAGRAM_MESSAGE_BYTES = MAX_PACKET_BYTES + 2;

std::string debug_result(const Result<void>& result) {
    return result ? "Ok(())" : fmt::format("Err({:?})", result.error());
}

std::string_view half_name(Half half) { return half == Half::ws_to_udp ? "ws→udp" : "udp→ws"; }

// Client to server: one binary message, one datagram.
net::awaitable<Result<void>> forward_ws_to_udp(WebSocket& ws, UdpSocket& udp, const Route& route,
                                               RelayGuard& guard, const std::string& label) {
    std::vector<std::uint8_t> message;  // reused: it keeps its size, at most DATAGRAM_MESSAGE_BYTES
    for (;;) {
        auto [read_ec, message_size] = co_await read_message_keeping(ws, message, DATAGRAM_MESSAGE_BYTES);
        if (read_ec == websocket::error::closed) {
            log().debug("[{}] received ws close", label);
            co_return Result<void>{};
        }
        // The end of the TCP stream without a Close lands here too, as an
        // error: a client that vanished (a crash, a cut network, a proxy that
        // dropped it) is told apart from an orderly close in the closing line.
        if (read_ec) co_return ErrorChain::from(read_ec).context(fmt::format("[{}] ws read", label));
        if (!ws.got_binary())
            co_return ErrorChain(fmt::format("[{}] post-handshake non-binary ws frame is not part of the protocol", label));

        auto kept = std::span<const std::uint8_t>(message).first(std::min(message_size, message.size()));
        auto frame = decode_frame(kept, message_size);
        if (!frame) co_return std::move(frame).error().context(fmt::format("[{}] decode ws frame", label));
        if (!route.allows(frame->port))
            co_return ErrorChain(fmt::format("[{}] ws frame destination port {} not on allowlist (login={}, world={})",
                                             label, frame->port, route.login_port, route.world_port));

        udp::endpoint destination(route.ip, frame->port);
        if (!guard.admit_client_datagram()) {
            guard.drop(metrics::DropReason::rate, "[{}] dropping datagram to {}: over the client datagram rate", label,
                       destination);
            continue;
        }
        auto [send_ec, sent] = co_await udp.async_send_to(net::buffer(frame->payload.data(), frame->payload.size()),
                                                          destination, use_nothrow);
        if (send_ec)
            co_return ErrorChain::from(send_ec).context(fmt::format("[{}] udp send_to {}", label, destination));
        if (sent != frame->payload.size())
            co_return ErrorChain(fmt::format("[{}] short udp write to {}: {}/{} bytes", label, destination, sent,
                                             frame->payload.size()));
        guard.saw_datagram(metrics::Direction::to_server, sent);
        log().trace("[{}] ws→udp {} bytes → {}", label, sent, destination);
    }
}

// How much of what already waits on the UDP socket is taken in one go: a
// bound, so that a busy server cannot keep the worker from its other
// connections, and so that a client that stops reading leaves the rest queued
// in the kernel, as before.
constexpr std::size_t BURST_DATAGRAMS = 16;
// One message's room: the port, then room for a datagram one message long, so
// that one too long to relay is still seen to be (it is cut to that length).
constexpr std::size_t MESSAGE_ROOM = PORT_PREFIX_BYTES + DATAGRAM_MESSAGE_BYTES;
constexpr std::size_t BURST_BYTES = 4 * MESSAGE_ROOM;

// The datagrams of one burst, each received straight into its message behind
// the port's two bytes, so that encoding it copies nothing.
class Burst {
public:
    struct Message {
        std::size_t offset = 0;  // not a view: the room grows when a burst comes
        std::size_t size = 0;
        udp::endpoint source;
        std::size_t payload_size() const { return size - PORT_PREFIX_BYTES; }
    };

    // A lone datagram needs one message's room; a burst gets the rest once one comes.
    Burst() : bytes_(MESSAGE_ROOM) {}

    void clear() { count_ = 0, end_ = 0; }
    bool full() const { return count_ == BURST_DATAGRAMS || end_ + MESSAGE_ROOM > BURST_BYTES; }
    std::span<const Message> messages() const { return {messages_.data(), count_}; }
    net::const_buffer bytes_of(const Message& message) const {
        return net::buffer(bytes_.data() + message.offset, message.size);
    }

    // Where the next datagram is received: behind room for its port.
    net::mutable_buffer payload_room() {
        if (bytes_.size() < end_ + MESSAGE_ROOM) bytes_.resize(BURST_BYTES);
        return net::buffer(bytes_.data() + end_ + PORT_PREFIX_BYTES, DATAGRAM_MESSAGE_BYTES);
    }

    // Makes the datagram just received into payload_room() the burst's next message.
    Result<void> keep(const udp::endpoint& source, std::size_t received) {
        auto message = encode_frame_in_place(source.port(), {bytes_.data() + end_, PORT_PREFIX_BYTES + received});
        if (!message) return std::move(message).error();
        messages_[count_++] = {end_, message->size(), source};
        end_ += message->size();
        return {};
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::array<Message, BURST_DATAGRAMS> messages_;
    std::size_t count_ = 0;
    std::size_t end_ = 0;
};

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

// Adds a datagram just received to the burst, when it is the route's.
Result<void> take_datagram(Burst& burst, const udp::endpoint& source, std::size_t received, const Route& route,
                           RelayGuard& guard, const std::string& label) {
    if (!from_route(source, route, guard, label)) return {};
    auto kept = burst.keep(source, received);
    if (!kept) return std::move(kept).error().context(fmt::format("[{}] encode ws frame from {}", label, source));
    return {};
}

// After the datagram that woke the half, takes those already waiting without
// waiting for more, until the burst is full. The socket is non-blocking, so a
// receive with nothing queued says so instead of blocking the worker.
Result<void> take_waiting(UdpSocket& udp, Burst& burst, const Route& route, RelayGuard& guard,
                          const std::string& label) {
    while (!burst.full()) {
        udp::endpoint source;
        boost::system::error_code ec;
        const std::size_t received = udp.receive_from(burst.payload_room(), source, 0, ec);
        if (ec == net::error::would_block) return {};
        if (ec) return ErrorChain::from(ec).context(fmt::format("[{}] udp recv_from", label));
        if (auto taken = take_datagram(burst, source, received, route, guard, label); !taken) return taken;
    }
    return {};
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

// Server to client: one datagram, one binary message, taken in bursts.
net::awaitable<Result<void>> forward_udp_to_ws(WebSocket& ws, UdpSocket& udp, const Route& route,
                                               RelayGuard& guard, const std::string& label) {
    Burst burst;
    for (;;) {
        burst.clear();
        udp::endpoint source;
        auto [recv_ec, received] = co_await udp.async_receive_from(burst.payload_room(), source, use_nothrow);
        if (recv_ec) co_return ErrorChain::from(recv_ec).context(fmt::format("[{}] udp recv_from", label));
        auto taken = take_datagram(burst, source, received, route, guard, label);
        if (taken) taken = take_waiting(udp, burst, route, guard, label);
        // One binary message per datagram, in the order received. The
        // datagrams before a failure still reach the client, as they did when
        // each was written before the next was received. Written here, not in
        // a coroutine of its own, which would cost an allocation per burst.
        // All but the last are marked as followed by more, so that the burst
        // leaves in as few segments as it fills.
        const auto messages = burst.messages();
        MoreFollows more(ws.next_layer());
        for (const auto& message : messages) {
            more.set(&message != &messages.back());
            auto [send_ec, sent] = co_await ws.async_write(burst.bytes_of(message), use_nothrow);
            if (send_ec) co_return ErrorChain::from(send_ec).context(fmt::format("[{}] ws send", label));
            guard.saw_datagram(metrics::Direction::to_client, message.payload_size());
            log().trace("[{}] udp→ws {} bytes ← {}", label, message.payload_size(), message.source);
        }
        if (!taken) co_return taken;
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
                                   std::shared_ptr<GoAway> go_away, const std::string& label) {
    // The udp→ws half takes what already waits on the socket without
    // waiting: a receive with nothing queued says so instead of blocking.
    boost::system::error_code nonblocking_ec;
    udp.non_blocking(true, nonblocking_ec);
    if (nonblocking_ec)
        co_return ErrorChain::from(nonblocking_ec).context(fmt::format("[{}] udp non-blocking mode", label));
    ws.next_layer().read_ahead_when_busy();
    RelayGuard guard(ws.get_executor(), controls, std::move(go_away), label);
    auto halves = race(forward_ws_to_udp(ws, udp, route, guard, label), forward_udp_to_ws(ws, udp, route, guard, label));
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
