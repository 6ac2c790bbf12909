#include "connection.hpp"

#include "handshake.hpp"
#include "logger.hpp"
#include "lookup.hpp"
#include "relay.hpp"
#include "message_limits.hpp"
#include "net_address.hpp"
#include "rejection.hpp"
#include "server_hello.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace wsbridge {

namespace {

using net::ip::tcp;
using net::ip::udp;
using boost::system::error_code;
using logging::log;

constexpr std::size_t HANDSHAKE_PIECE_BYTES = 4096;

Result<UdpSocket> bind_udp_socket(const ConnectionExecutor& executor, const net::ip::address& server_ip) {
    // The wildcard of the server's family: an IPv4 socket cannot reach an
    // IPv6-only server.
    auto family = server_ip.is_v4() ? udp::v4() : udp::v6();
    UdpSocket udp(executor);
    error_code ec;
    udp.open(family, ec);
    if (!ec) udp.bind(udp::endpoint(family, 0), ec);
    if (ec) return ErrorChain::from(ec);
    return udp;
}

std::string bound_address_text(const UdpSocket& udp) {
    error_code ec;
    auto local = udp.local_endpoint(ec);
    return ec ? "None" : fmt::format("Some({})", local);
}

// Reads the handshake message piece by piece, feeding each piece to the reader
// as it arrives, so that the message is never held whole: a client chooses its
// length.
net::awaitable<Result<ClientHello>> read_client_hello(WebSocket& ws) {
    FirstControlFrame control(ws);
    ClientHelloReader reader;
    std::array<char, HANDSHAKE_PIECE_BYTES> piece;
    std::uint64_t size = 0;
    do {
        limit_next_frame(ws, size);
        auto [ec, n] = co_await ws.async_read_some(net::buffer(piece), use_nothrow);
        if (!control.seen().empty())
            co_return ErrorChain(fmt::format("unexpected ws frame during handshake: {}", control.seen()));
        // The end of the stream, with or without a Close, means the same here:
        // the client left before asking for anything. Unlike in the relay,
        // there is no orderly close to tell it apart from, and the failure
        // reply names it.
        if (ec == websocket::error::closed || ec == net::error::eof)
            co_return ErrorChain("ws closed before handshake");
        if (ec) co_return ErrorChain::from(ec).context("ws read during handshake");
        if (ws.got_binary()) co_return ErrorChain("first ws frame must be a text JSON handshake, got binary");
        size += n;
        if (auto fed = reader.feed({piece.data(), n}); !fed)
            co_return std::move(fed).error().context("parse handshake JSON");
    } while (!ws.is_message_done());
    auto hello = reader.finish();
    if (!hello) co_return std::move(hello).error().context("parse handshake JSON");
    co_return std::move(*hello);
}

// Looks up `host` and picks the first IPv4 address, else the first address.
net::awaitable<Result<net::ip::address>> resolve_host(const std::string& host, std::uint16_t port) {
    // A literal address needs no lookup, and skipping it keeps set-up off the
    // lookup pool.
    error_code literal_ec;
    auto literal = net::ip::make_address(host, literal_ec);
    if (!literal_ec) co_return literal;

    auto [ec, results] = co_await look_up(host, std::to_string(port));
    if (ec) co_return ErrorChain::from(ec).context(fmt::format("resolve host {}", host));
    if (results.empty()) co_return ErrorChain(fmt::format("DNS returned no addresses for {}", host));
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) co_return entry.endpoint().address();
    co_return results.begin()->endpoint().address();
}

// Refuses a destination outside the operator's policy (--allow-dest,
// --deny-dest), naming the first port that fails. Checked on the resolved
// address, the one the relay will talk to.
Result<void> check_destination(const DestPolicy& policy, const net::ip::address& ip, std::uint16_t login_port,
                               std::uint16_t world_port) {
    if (policy.empty()) return {};
    auto address = to_ip_address(ip);
    for (auto port : {login_port, world_port})
        if (!policy.allows(address, port))
            return ErrorChain(fmt::format("destination {} port {} is not allowed", address, port));
    return {};
}

// Reads exactly one message, the handshake, and turns it into a Route.
net::awaitable<Result<Route>> read_handshake(WebSocket& ws, const Config& config) {
    auto hello = co_await read_client_hello(ws);
    if (!hello) co_return std::move(hello).error();
    auto request = route_request(std::move(*hello), config.default_world_port_offset);
    if (!request) co_return std::move(request).error();

    auto ip = co_await resolve_host(request->host, request->login_port);
    if (!ip) co_return std::move(ip).error();
    auto allowed = check_destination(config.controls.destinations, *ip, request->login_port, request->world_port);
    if (!allowed) co_return std::move(allowed).error();
    co_return Route{std::move(request->host), *ip, request->login_port, request->world_port};
}

// Where the handshake phase ended: no upgrade (the connection just ends), an
// upgrade and then a failure (the client gets the failure reply), or a route.
struct HandshakeOutcome {
    bool upgraded = false;
    Result<Route> route = ErrorChain("handshake not finished");
};

// From accept to a route: the upgrade, the handshake message and its lookup.
net::awaitable<void> run_handshake(WebSocket& ws, const Config& config, std::optional<HttpRefusal> refusal,
                                   const std::string& label, HandshakeOutcome& outcome) {
    auto upgraded = co_await accept_upgrade(ws, config.controls, std::move(refusal), label);
    if (!upgraded) {
        outcome.route = std::move(upgraded).error();
        co_return;
    }
    outcome.upgraded = true;
    outcome.route = co_await read_handshake(ws, config);
}

// The same, bounded by --handshake-timeout when it is set: at the deadline the
// step under way is cancelled (a lookup is abandoned) and the phase fails.
net::awaitable<HandshakeOutcome> handshake_phase(WebSocket& ws, const Config& config,
                                                 std::optional<HttpRefusal> refusal, const std::string& label) {
    HandshakeOutcome outcome;
    const auto& limit = config.controls.handshake_timeout;
    if (!limit) {
        co_await run_handshake(ws, config, std::move(refusal), label, outcome);
        co_return outcome;
    }
    using namespace net::experimental::awaitable_operators;
    net::steady_timer deadline(co_await net::this_coro::executor, *limit);
    auto first = co_await (run_handshake(ws, config, std::move(refusal), label, outcome) ||
                           deadline.async_wait(use_nothrow));
    if (first.index() == 1)
        outcome.route = ErrorChain(fmt::format("handshake timed out after {}s", limit->count()));
    co_return outcome;
}

// Carries one accepted connection from the upgrade to the end of its relay.
net::awaitable<Result<void>> handle_connection(TcpStream stream, tcp::endpoint peer,
                                               std::shared_ptr<const Config> config,
                                               std::optional<HttpRefusal> refusal, std::shared_ptr<GoAway> go_away) {
    const auto label = endpoint_text(peer);
    log().info("[{}] accepted; upgrading to ws", label);

    WebSocket ws(std::move(stream));
    ws.auto_fragment(false);  // one datagram, one frame
    auto [upgraded, route] = co_await handshake_phase(ws, *config, std::move(refusal), label);
    if (!route) {
        if (upgraded) co_await send_failure_reply(ws, route.error());
        co_return std::move(route).error();
    }
    const auto relay_controls = config->controls.relay;
    config.reset();

    auto reply = ServerHello::ok(to_ip_address(route->ip), route->login_port, route->world_port).to_json();
    ws.text(true);
    auto [reply_ec, reply_bytes] = co_await ws.async_write(net::buffer(reply), use_nothrow);
    if (reply_ec) co_return ErrorChain::from(reply_ec).context(fmt::format("[{}] send handshake reply", label));
    log().info("[{}] routing to {} ({}:{} login, :{} world)", label, route->host, route->ip, route->login_port,
               route->world_port);

    auto udp = bind_udp_socket(ws.get_executor(), route->ip);
    if (!udp) co_return std::move(udp).error().context(fmt::format("[{}] bind ephemeral udp socket", label));
    log().info("[{}] udp socket bound to {}", label, bound_address_text(*udp));

    ws.binary(true);
    co_return co_await relay(ws, *udp, *route, relay_controls, std::move(go_away), label);
}

}  // namespace

net::awaitable<void> connection_task(TcpStream stream, tcp::endpoint peer, std::shared_ptr<const Config> config,
                                     Admission admission) {
    auto label = endpoint_text(peer);
    auto go_away = admission.open ? admission.open->go_away() : nullptr;
    auto outcome = co_await handle_connection(std::move(stream), peer, std::move(config), std::move(admission.refusal),
                                              std::move(go_away));
    // The place is free before the closing line says the connection ended.
    admission.ticket.reset();
    if (outcome)
        log().info("[{}] connection closed", label);
    else
        log().info("[{}] connection ended: {:#}", label, outcome.error());
}

void on_task_exit(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fatal: connection task threw: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "fatal: connection task threw\n");
    }
    std::abort();
}

}  // namespace wsbridge
