#include "io/relay.hpp"

#include "base/logger.hpp"
#include "io/datagram_burst.hpp"
#include "io/net_address.hpp"
#include "io/relay_guard.hpp"
#include "wire/frame.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

namespace wsbridge {

namespace {

using logging::log;
using net::ip::udp;

std::string debug_result(const Result<void>& result) {
    return result ? "Ok(())" : fmt::format("Err({:?})", result.error());
}

std::string_view half_name(Half half) {
    return half == Half::ws_to_udp ? "ws→udp" : "udp→ws";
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
            outcome =
                std::move(framed).error().context(fmt::format("[{}] encode ws frame from {}", label, message.source));
            break;
        }
        messages[kept++] = message;
    }
    messages.resize(kept);
    return outcome;
}

// Server to client: one datagram, one message, taken in bursts. The socket
// is read only once it is readable, or while the last burst left more
// behind, so a wake costs one receive: no read that finds nothing, and no
// buffer held between wakes. The first look goes straight to the socket: a
// datagram that came before the relay began raised no readiness it could wait for.
net::awaitable<Result<void>> forward_udp_to_client(ClientPaths& client, UdpSocket& udp, const Route& route,
                                                   RelayGuard& guard) {
    bool more_may_wait = true;
    for (;;) {
        if (auto ready = co_await client.ready_for_server(udp, more_may_wait); !ready) co_return ready;
        auto burst = DatagramBurst::receive_waiting(udp, DATAGRAM_MESSAGE_BYTES);
        if (!burst) co_return std::move(burst).error().context(fmt::format("[{}] udp recv_from", guard.label()));
        more_may_wait = !burst->emptied_the_socket();
        if (burst->empty()) continue;

        auto made = make_messages(*burst, route, guard, guard.label());
        auto sent = co_await client.send(*burst);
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

net::awaitable<Result<void>> relay(ClientPaths& client, UdpSocket& udp, const Route& route, RelayGuard& guard) {
    const auto& label = guard.label();
    ToServer to_server(udp, route, guard);
    auto halves = race(client.receive(to_server), forward_udp_to_client(client, udp, route, guard));
    // Without a watch, the halves are awaited here: no frame of their own.
    if (!guard.watches()) co_return reported(co_await std::move(halves), label);

    using namespace net::experimental::awaitable_operators;
    auto first = co_await (finish_relay(std::move(halves), label) || guard.watch());
    guard.finish();
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    // The watch ended it (the idle timeout, or the drain): the halves have
    // unwound, so the Close is the last thing on the wire, and it is not
    // waited for.
    co_await client.go_away(guard.close_reason());
    co_return std::get<1>(std::move(first));
}

net::awaitable<RaceOutcome> race(net::awaitable<Result<void>> ws_to_udp, net::awaitable<Result<void>> udp_to_ws) {
    using namespace net::experimental::awaitable_operators;
    auto winner = co_await (std::move(ws_to_udp) || std::move(udp_to_ws));
    if (winner.index() == 0) co_return RaceOutcome{Half::ws_to_udp, std::get<0>(std::move(winner))};
    co_return RaceOutcome{Half::udp_to_ws, std::get<1>(std::move(winner))};
}

}  // namespace wsbridge
