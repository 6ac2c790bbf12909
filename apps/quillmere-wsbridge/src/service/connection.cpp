#include "service/connection.hpp"

#include "controls/client_address.hpp"
#include "wire/handshake.hpp"
#include "base/logger.hpp"
#include "io/lookup.hpp"
#include "metrics/metrics.hpp"
#include "io/relay.hpp"
#include "io/message_limits.hpp"
#include "io/net_address.hpp"
#include "io/proxy_header_reader.hpp"
#include "io/rejection.hpp"
#include "wire/server_hello.hpp"
#include "io/upgrade.hpp"
#include "io/webrtc/webrtc_link.hpp"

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

// A step's failure, with the class the metrics count it under.
HandshakeFailure failed_as(HandshakeResult result, ErrorChain error) { return {result, std::move(error)}; }

// Reads the handshake message piece by piece, feeding each piece to the reader
// as it arrives, so that the message is never held whole: a client chooses its
// length.
net::awaitable<HandshakeStep<ClientHello>> read_client_hello(WebSocket& ws) {
    FirstControlFrame control(ws);
    ClientHelloReader reader;
    std::array<char, HANDSHAKE_PIECE_BYTES> piece;
    std::uint64_t size = 0;
    do {
        limit_next_frame(ws, size);
        auto [ec, n] = co_await ws.async_read_some(net::buffer(piece), use_nothrow);
        if (!control.seen().empty())
            co_return failed_as(HandshakeResult::closed_early,
                                ErrorChain(fmt::format("unexpected ws frame during handshake: {}", control.seen())));
        // The end of the stream, with or without a Close, means the same here:
        // the client left before asking for anything. Unlike in the relay,
        // there is no orderly close to tell it apart from, and the failure
        // reply names it.
        if (ec == websocket::error::closed || ec == net::error::eof)
            co_return failed_as(HandshakeResult::closed_early, ErrorChain("ws closed before handshake"));
        if (ec)
            co_return failed_as(HandshakeResult::closed_early,
                                ErrorChain::from(ec).context("ws read during handshake"));
        if (ws.got_binary())
            co_return failed_as(HandshakeResult::json,
                                ErrorChain("first ws frame must be a text JSON handshake, got binary"));
        size += n;
        if (auto fed = reader.feed({piece.data(), n}); !fed)
            co_return failed_as(HandshakeResult::json, std::move(fed).error().context("parse handshake JSON"));
    } while (!ws.is_message_done());
    auto hello = reader.finish();
    if (!hello) co_return failed_as(HandshakeResult::json, std::move(hello).error().context("parse handshake JSON"));
    co_return std::move(*hello);
}

// Looks up `host` for `client` and picks the first IPv4 address, else the
// first address.
net::awaitable<Result<net::ip::address>> resolve_host(const std::string& host, std::uint16_t port,
                                                      const IpAddress& client) {
    // A literal address needs no lookup, and skipping it keeps set-up off the
    // lookup pool.
    error_code literal_ec;
    auto literal = net::ip::make_address(host, literal_ec);
    if (!literal_ec) co_return literal;

    auto [ec, results] = co_await look_up(host, std::to_string(port), client);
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
net::awaitable<HandshakeStep<Route>> read_handshake(WebSocket& ws, const Config& config, const IpAddress& client) {
    auto hello = co_await read_client_hello(ws);
    if (!hello) co_return std::move(hello).error();
    auto request = route_request(std::move(*hello), config.default_world_port_offset);
    if (!request) co_return std::move(request).error();

    auto ip = co_await resolve_host(request->host, request->login_port, client);
    if (!ip) co_return failed_as(HandshakeResult::lookup, std::move(ip).error());
    auto allowed = check_destination(config.controls.destinations, *ip, request->login_port, request->world_port);
    if (!allowed) co_return failed_as(HandshakeResult::destination_policy, std::move(allowed).error());
    co_return Route{std::move(request->host), *ip, request->login_port, request->world_port};
}

// Where the handshake phase ended: no upgrade (the connection just ends), an
// upgrade and then a failure (the client gets the failure reply), or a route.
struct HandshakeOutcome {
    bool upgraded = false;
    HandshakeStep<Route> route = failed_as(HandshakeResult::closed_early, ErrorChain("handshake not finished"));
};

// The closing line: its label, and whether it is worth more than a debug line.
// A failed TLS handshake is not: scanners make them by the thousand.
struct Closing {
    std::string label;
    bool quiet = false;
};

// Who the client is. Its TCP peer, unless the peer is a trusted proxy
// (--trust-proxy), which states the client's address in a PROXY header
// (--proxy-protocol) or in the request head's forwarding headers. The label
// of every later line is the client's.
struct Client {
    IpAddress peer;
    bool behind_proxy = false;  // the peer is trusted to say who the client is
    IpAddress address;
    Closing& closing;

    // Every line names the client by the closing line's label, so that the
    // closing line names it too once a proxy has said who it is.
    const std::string& label() const { return closing.label; }
    void relabel(std::string label) { closing.label = std::move(label); }
};

// The accept line, once the client is worth announcing: a client behind a
// trusted proxy is announced by the upgrade's gate, once it is known.
void announce_accept(const Client& client) {
    if (!client.behind_proxy) log().info("[{}] accepted; upgrading to ws", client.label());
}

// Takes the client's place under the caps, or says how to refuse it.
std::optional<HttpRefusal> take_place(Admission& admission, const IpAddress& client) {
    if (!admission.caps) return std::nullopt;
    auto verdict = admission.caps->admit(client);
    if (!verdict) return HttpRefusal{0, "over a cap, with too many refusals being answered"};
    admission.ticket = std::move(verdict->ticket);
    return std::move(verdict->refusal);
}

// The client's address from the forwarding headers, when they name one.
void read_forwarding_headers(Client& client, const TrustedProxies& trusted, const ForwardingHeaders& headers) {
    std::vector<std::string_view> x_forwarded_for(headers.x_forwarded_for.begin(), headers.x_forwarded_for.end());
    std::vector<std::string_view> forwarded(headers.forwarded.begin(), headers.forwarded.end());
    auto stated = forwarded_client(client.peer, trusted, x_forwarded_for, forwarded);
    if (!stated || *stated == client.peer) return;
    client.address = *stated;
    client.relabel(stated->to_string());
}

// The gate of the upgrade: who the client is, then its place.
UpgradeGate upgrade_gate(Client& client, const Controls& controls, const std::string& peer_label,
                         Admission& admission, std::string already_read) {
    UpgradeGate gate;
    gate.already_read = std::move(already_read);
    gate.needs_head = client.behind_proxy && !controls.proxy_protocol;
    gate.admit = [&client, &controls, &peer_label, &admission,
                  needs_head = gate.needs_head](const ForwardingHeaders* headers) {
        if (needs_head && headers) read_forwarding_headers(client, controls.trusted_proxies, *headers);
        if (client.behind_proxy) log().info("[{}] accepted via proxy {}; upgrading to ws", client.label(), peer_label);
        return take_place(admission, client.address);
    };
    return gate;
}

// From accept to a route: who the client is, the upgrade, the handshake
// message and its lookup.
net::awaitable<void> run_handshake(WebSocket& ws, const Config& config, Client& client, const std::string& peer_label,
                                   Admission& admission, HandshakeOutcome& outcome) {
    std::string already_read;
    if (client.behind_proxy && config.controls.proxy_protocol) {
        auto start = co_await read_proxy_header(ws.next_layer().socket());
        if (!start) {
            auto error = std::move(start).error().context(fmt::format("[{}] PROXY protocol header", client.label()));
            outcome.route = failed_as(HandshakeResult::closed_early, std::move(error));
            co_return;
        }
        if (start->source) {
            client.address = start->source->ip;
            client.relabel(start->source->to_string());
        }
        already_read = std::move(start->rest);
    }
    if (admission.tls) {
        auto secured = co_await ws.next_layer().start_tls(std::move(admission.tls), already_read);
        if (!secured) {
            client.closing.quiet = true;
            metrics::tls_handshake_failed();
            outcome.route = failed_as(HandshakeResult::closed_early, std::move(secured).error());
            co_return;
        }
        already_read.clear();  // the client's first flight, which TLS took
        announce_accept(client);
    }
    auto gate = upgrade_gate(client, config.controls, peer_label, admission, std::move(already_read));
    auto upgraded = co_await accept_upgrade(ws, config.controls, std::move(gate), client.label());
    if (!upgraded) {
        outcome.route = std::move(upgraded).error();
        co_return;
    }
    outcome.upgraded = true;
    outcome.route = co_await read_handshake(ws, config, client.address);
}

// The same, bounded by --handshake-timeout when it is set: at the deadline the
// step under way is cancelled (a lookup is abandoned) and the phase fails.
net::awaitable<HandshakeOutcome> handshake_phase(WebSocket& ws, const Config& config, Client& client,
                                                 const std::string& peer_label, Admission& admission) {
    HandshakeOutcome outcome;
    const auto& limit = config.controls.handshake_timeout;
    if (!limit) {
        co_await run_handshake(ws, config, client, peer_label, admission, outcome);
        co_return outcome;
    }
    using namespace net::experimental::awaitable_operators;
    net::steady_timer deadline(co_await net::this_coro::executor, *limit);
    auto first = co_await (run_handshake(ws, config, client, peer_label, admission, outcome) ||
                           deadline.async_wait(use_nothrow));
    if (first.index() == 1)
        outcome.route = failed_as(HandshakeResult::timeout,
                                  ErrorChain(fmt::format("handshake timed out after {}s", limit->count())));
    co_return outcome;
}

// The connection's WebRTC link, with --webrtc. Its candidate defaults to the
// address the client reached the WebSocket at.
std::unique_ptr<WebRtcLink> webrtc_link(WebSocket& ws, std::shared_ptr<WebRtcEndpoint> endpoint,
                                        const std::string& label) {
    if (!endpoint) return nullptr;
    error_code ec;
    auto reached_at = ws.next_layer().socket().local_endpoint(ec).address();
    return std::make_unique<WebRtcLink>(std::move(endpoint), reached_at, ws.get_executor(), label);
}

// Carries one accepted connection from the upgrade to the end of its relay.
net::awaitable<Result<void>> handle_connection(TcpStream stream, tcp::endpoint peer,
                                               std::shared_ptr<const Config> config, Admission& admission,
                                               Closing& closing) {
    const auto accepted_at = std::chrono::steady_clock::now();
    const auto peer_label = closing.label;
    const auto peer_ip = to_ip_address(peer.address());
    Client client{peer_ip, config->controls.trusted_proxies.trusts(peer_ip), peer_ip, closing};
    const auto& label = client.label();
    // Over TLS, the line waits until the TLS handshake has succeeded.
    if (!admission.tls) announce_accept(client);

    WebSocket ws(ClientStream(std::move(stream)));
    ws.auto_fragment(false);  // one datagram, one frame
    auto [upgraded, route] = co_await handshake_phase(ws, *config, client, peer_label, admission);
    if (!route) {
        metrics::handshake_failed(route.error().result);
        if (upgraded) co_await send_failure_reply(ws, route.error().error);
        co_return std::move(route).error().error;
    }
    const auto relay_controls = config->controls.relay;
    config.reset();

    auto hello = ServerHello::ok(to_ip_address(route->ip), route->login_port, route->world_port);
    hello.offers_webrtc = admission.webrtc != nullptr;
    auto reply = hello.to_json();
    ws.text(true);
    auto [reply_ec, reply_bytes] = co_await ws.async_write(net::buffer(reply), use_nothrow);
    if (reply_ec) {
        metrics::handshake_failed(HandshakeResult::closed_early);
        co_return ErrorChain::from(reply_ec).context(fmt::format("[{}] send handshake reply", label));
    }
    metrics::handshake_succeeded(std::chrono::steady_clock::now() - accepted_at);
    log().info("[{}] routing to {} ({}:{} login, :{} world)", label, route->host, route->ip, route->login_port,
               route->world_port);

    auto udp = bind_udp_socket(ws.get_executor(), route->ip);
    if (!udp) co_return std::move(udp).error().context(fmt::format("[{}] bind ephemeral udp socket", label));
    log().info("[{}] udp socket bound to {}", label, bound_address_text(*udp));

    ws.binary(true);
    auto go_away = admission.open ? admission.open->go_away() : nullptr;
    auto webrtc = webrtc_link(ws, std::move(admission.webrtc), label);
    co_return co_await relay(ws, *udp, *route, relay_controls, std::move(go_away), label, webrtc.get());
}

}  // namespace

net::awaitable<void> connection_task(TcpStream stream, tcp::endpoint peer, std::shared_ptr<const Config> config,
                                     Admission admission) {
    Closing closing{endpoint_text(peer)};
    metrics::connection_opened();
    auto outcome = co_await handle_connection(std::move(stream), peer, std::move(config), admission, closing);
    // The place is free before the closing line says the connection ended.
    admission.ticket.reset();
    metrics::connection_ended(outcome ? metrics::ConnectionOutcome::closed : metrics::ConnectionOutcome::ended);
    if (outcome)
        log().info("[{}] connection closed", closing.label);
    else if (closing.quiet)
        log().debug("[{}] connection ended: {:#}", closing.label, outcome.error());
    else
        log().info("[{}] connection ended: {:#}", closing.label, outcome.error());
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
