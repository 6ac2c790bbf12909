#include "service/connection.hpp"

#include "base/logger.hpp"
#include "controls/client_address.hpp"
#include "controls/connection_caps.hpp"
#include "io/lookup.hpp"
#include "io/message_limits.hpp"
#include "io/net_address.hpp"
#include "io/proxy_header_reader.hpp"
#include "io/rejection.hpp"
#include "io/relay.hpp"
#include "io/upgrade.hpp"
#include "io/relay_guard.hpp"
#include "io/side_paths.hpp"
#include "io/webrtc/channel_paths.hpp"
#include "io/webtransport/session_side.hpp"
#include "io/webtransport/webtransport_endpoint.hpp"
#include "metrics/metrics.hpp"
#include "wire/handshake.hpp"
#include "wire/server_hello.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace wsbridge {

namespace {

using boost::system::error_code;
using logging::log;
using net::ip::tcp;
using net::ip::udp;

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

// The paths of a connection's relay: its WebSocket, with the data channel
// beside it when the bridge has a WebRTC port (`webrtc`, null without one)
// and the session its reply offered when it has a WebTransport port
// (`webtransport`, null without one).
std::unique_ptr<ClientPaths> client_paths(WebSocket& ws, RelayGuard& guard, std::shared_ptr<WebRtcEndpoint> webrtc,
                                          const WebTransportTicket* webtransport) {
    std::vector<std::unique_ptr<SidePath>> sides;
    if (webrtc) sides.push_back(channel_side(ws, guard.label(), std::move(webrtc)));
    if (webtransport) sides.push_back(std::make_unique<SessionSide>(webtransport->endpoint(), webtransport->link()));
    if (sides.empty()) return std::make_unique<WebSocketPath>(ws, guard);
    return std::make_unique<WebSocketAndSides>(ws, guard, std::move(sides));
}

// A step's failure, with the class the metrics count it under.
HandshakeFailure failed_as(HandshakeResult result, ErrorChain error) {
    return {result, std::move(error)};
}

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

// The refusal of an Origin off the allowlist (--allow-origin), by the head's
// first Origin field.
std::optional<HttpRefusal> origin_refusal(const OriginPolicy& origins, const UpgradeRequest& request) {
    if (origins.empty()) return std::nullopt;
    auto origin = request.origin();
    if (origins.allows(origin)) return std::nullopt;
    if (!origin) return HttpRefusal{403, "no Origin header", HandshakeResult::origin};
    return HttpRefusal{403, fmt::format("origin {:?} is not allowed", *origin), HandshakeResult::origin};
}

// Who the client is: its TCP peer, unless the peer is a trusted proxy
// (--trust-proxy), which states the client's address in a PROXY header
// (--proxy-protocol) or in the request head's forwarding headers.
struct ClientIdentity {
    IpAddress peer;
    std::string peer_label;
    bool behind_proxy = false;  // the peer is trusted to say who the client is
    IpAddress address;

    ClientIdentity(const tcp::endpoint& endpoint, const TrustedProxies& trusted)
        : peer(to_ip_address(endpoint.address())),
          peer_label(endpoint_text(endpoint)),
          behind_proxy(trusted.trusts(peer)),
          address(peer) {}
};

// One accepted connection. It owns the client's stream, who the client is,
// what the accept loop lent it and the place it takes under the caps, and its
// closing line; it lives in its task's frame, on its worker. Its steps run in
// order: who the client is (a PROXY header), TLS, the upgrade, the handshake
// message, the reply, the relay.
class Connection {
public:
    Connection(TcpStream stream, const tcp::endpoint& peer, std::shared_ptr<const Config> config, Admission admission);

    // Carries the connection to its end and writes its closing line.
    net::awaitable<void> run();

private:
    // The closing line: its label, and whether it is worth more than a debug
    // line. A failed TLS handshake is not: scanners make them by the thousand.
    struct Closing {
        std::string label;
        bool quiet = false;
    };

    // Every line names the client by the closing line's label, so that the
    // closing line names it too once a proxy has said who it is.
    const std::string& label() const { return closing_.label; }
    void relabel(std::string label) { closing_.label = std::move(label); }
    // A proxy states the client in the request head, not in a PROXY header.
    bool reads_forwarding_headers() const { return client_.behind_proxy && !config_->controls.proxy_protocol; }

    net::awaitable<Result<void>> serve();
    // From accept to a route, bounded by --handshake-timeout when it is set:
    // at the deadline the step under way is cancelled (a lookup is abandoned)
    // and the handshake fails.
    net::awaitable<HandshakeStep<Route>> handshake();
    net::awaitable<HandshakeStep<Route>> reach_route();
    // The client's address from a PROXY header; returns the bytes read past it.
    net::awaitable<HandshakeStep<std::string>> read_proxy_start();
    net::awaitable<HandshakeStep<void>> start_tls(std::string_view already_read);

    // The upgrade: the head is read when a control needs it or bytes were read
    // before it; the connection decides, then accepts or refuses.
    net::awaitable<HandshakeStep<void>> upgrade(std::string_view already_read);
    net::awaitable<HandshakeStep<void>> read_request(UpgradeRequest& request);
    net::awaitable<HandshakeStep<void>> answer(const UpgradeRequest& request, std::optional<HttpRefusal> refusal);
    HandshakeFailure upgrade_failed(ErrorChain error) const;
    // Who the client is by the head, then whether it may have a place.
    std::optional<HttpRefusal> decide(const UpgradeRequest& request);
    void read_forwarding_headers(const ForwardingHeaders& headers);
    // Once the client is known: its accept line when behind a proxy, then its place.
    std::optional<HttpRefusal> admit();
    std::optional<HttpRefusal> take_place();
    // The accept line, once the client is worth announcing: a client behind
    // a trusted proxy is announced by admit(), once it is known.
    void announce_accept() const;

    // Sends the success reply: the handshake is over.
    net::awaitable<Result<void>> reply(const Route& route);
    // With --webtransport, the session the reply offers, under a token of its own.
    Result<std::optional<WebTransportOffer>> offer_webtransport();
    // Binds the UDP socket, opens the WebRTC link with --webrtc, and relays
    // until the connection ends.
    net::awaitable<Result<void>> relay_datagrams(const Route& route, const RelayControls& relay_controls);

    // Closes the stream, gives the place back and writes the closing line.
    void finish(const Result<void>& outcome);

    const std::chrono::steady_clock::time_point accepted_at_;
    std::shared_ptr<const Config> config_;  // let go of once the handshake is read
    WebSocket ws_;
    ClientIdentity client_;
    Admission admission_;
    std::optional<ConnectionCaps::Ticket> ticket_;  // the place under admission_.caps
    std::optional<WebTransportTicket> webtransport_;  // the token the reply names, while the connection lives
    Closing closing_;
    bool upgraded_ = false;  // a failure from here on gets the failure reply
};

Connection::Connection(TcpStream stream, const tcp::endpoint& peer, std::shared_ptr<const Config> config,
                       Admission admission)
    : accepted_at_(std::chrono::steady_clock::now()),
      config_(std::move(config)),
      ws_(ClientStream(std::move(stream))),
      client_(peer, config_->controls.trusted_proxies),
      admission_(std::move(admission)),
      closing_{client_.peer_label} {
    ws_.auto_fragment(false);  // one datagram, one frame
}

net::awaitable<void> Connection::run() {
    metrics::connection_opened();
    auto outcome = co_await serve();
    finish(outcome);
}

net::awaitable<Result<void>> Connection::serve() {
    // Over TLS, the line waits until the TLS handshake has succeeded.
    if (!admission_.tls) announce_accept();
    auto route = co_await handshake();
    if (!route) {
        metrics::handshake_failed(route.error().result);
        if (upgraded_) co_await send_failure_reply(ws_, route.error().error);
        co_return std::move(route).error().error;
    }
    const auto relay_controls = config_->controls.relay;
    config_.reset();
    auto replied = co_await reply(*route);
    if (!replied) co_return replied;
    co_return co_await relay_datagrams(*route, relay_controls);
}

net::awaitable<HandshakeStep<Route>> Connection::handshake() {
    const auto& limit = config_->controls.handshake_timeout;
    if (!limit) co_return co_await reach_route();
    using namespace net::experimental::awaitable_operators;
    net::steady_timer deadline(co_await net::this_coro::executor, *limit);
    auto first = co_await (reach_route() || deadline.async_wait(use_nothrow));
    if (first.index() == 1)
        co_return failed_as(HandshakeResult::timeout,
                            ErrorChain(fmt::format("handshake timed out after {}s", limit->count())));
    co_return std::get<0>(std::move(first));
}

net::awaitable<HandshakeStep<Route>> Connection::reach_route() {
    std::string already_read;
    if (client_.behind_proxy && config_->controls.proxy_protocol) {
        auto rest = co_await read_proxy_start();
        if (!rest) co_return std::move(rest).error();
        already_read = std::move(*rest);
    }
    if (admission_.tls) {
        auto secured = co_await start_tls(already_read);
        if (!secured) co_return std::move(secured).error();
        already_read.clear();  // the client's first flight, which TLS took
    }
    auto upgraded = co_await upgrade(already_read);
    if (!upgraded) co_return std::move(upgraded).error();
    upgraded_ = true;
    co_return co_await read_handshake(ws_, *config_, client_.address);
}

net::awaitable<HandshakeStep<std::string>> Connection::read_proxy_start() {
    auto start = co_await read_proxy_header(ws_.next_layer().socket());
    if (!start)
        co_return failed_as(HandshakeResult::closed_early,
                            std::move(start).error().context(fmt::format("[{}] PROXY protocol header", label())));
    if (start->source) {
        client_.address = start->source->ip;
        relabel(start->source->to_string());
    }
    co_return std::move(start->rest);
}

net::awaitable<HandshakeStep<void>> Connection::start_tls(std::string_view already_read) {
    auto secured = co_await ws_.next_layer().start_tls(std::move(admission_.tls), already_read);
    if (!secured) {
        closing_.quiet = true;
        metrics::tls_handshake_failed();
        co_return failed_as(HandshakeResult::closed_early, std::move(secured).error());
    }
    announce_accept();
    co_return HandshakeStep<void>{};
}

net::awaitable<HandshakeStep<void>> Connection::upgrade(std::string_view already_read) {
    // The head is read here when a control looks into it (the Origin, a
    // proxy's forwarding headers) or when bytes of it were read already.
    if (reads_forwarding_headers() || !already_read.empty() || config_->controls.screens_upgrade()) {
        UpgradeRequest request(already_read);
        if (auto read = co_await read_request(request); !read) co_return read;
        co_return co_await answer(request, decide(request));
    }
    // Nothing needs the head: the WebSocket layer reads the request itself,
    // unless the caps refuse the client, whose request is then read first so
    // that the refusal answers it.
    auto refusal = admit();
    if (!refusal) {
        auto accepted = co_await accept_upgrade(ws_);
        if (!accepted) co_return upgrade_failed(std::move(accepted).error());
        co_return HandshakeStep<void>{};
    }
    UpgradeRequest request;
    if (auto read = co_await read_request(request); !read) co_return read;
    co_return co_await answer(request, std::move(refusal));
}

net::awaitable<HandshakeStep<void>> Connection::read_request(UpgradeRequest& request) {
    auto read = co_await request.read(ws_.next_layer());
    if (!read) co_return upgrade_failed(std::move(read).error());
    co_return HandshakeStep<void>{};
}

net::awaitable<HandshakeStep<void>> Connection::answer(const UpgradeRequest& request,
                                                       std::optional<HttpRefusal> refusal) {
    if (refusal) co_return co_await refuse_upgrade(ws_.next_layer(), *refusal);
    // A head that did not parse goes to the layer too, which answers it as it
    // answers any bad request.
    auto accepted = co_await accept_upgrade(ws_, request);
    if (!accepted) co_return upgrade_failed(std::move(accepted).error());
    co_return HandshakeStep<void>{};
}

HandshakeFailure Connection::upgrade_failed(ErrorChain error) const {
    return failed_as(HandshakeResult::closed_early,
                     std::move(error).context(fmt::format("[{}] websocket handshake", label())));
}

std::optional<HttpRefusal> Connection::decide(const UpgradeRequest& request) {
    if (request.parsed()) {
        if (auto refusal = origin_refusal(config_->controls.origins, request)) return refusal;
        if (reads_forwarding_headers()) read_forwarding_headers(request.forwarding_headers());
    }
    return admit();
}

void Connection::read_forwarding_headers(const ForwardingHeaders& headers) {
    auto stated =
        forwarded_client(client_.peer, config_->controls.trusted_proxies, headers.x_forwarded_for, headers.forwarded);
    if (!stated || *stated == client_.peer) return;
    client_.address = *stated;
    relabel(stated->to_string());
}

std::optional<HttpRefusal> Connection::admit() {
    if (client_.behind_proxy) log().info("[{}] accepted via proxy {}; upgrading to ws", label(), client_.peer_label);
    return take_place();
}

std::optional<HttpRefusal> Connection::take_place() {
    if (!admission_.caps) return std::nullopt;
    auto verdict = admission_.caps->admit(client_.address);
    if (!verdict) return HttpRefusal{0, "over a cap, with too many refusals being answered"};
    ticket_ = std::move(verdict->ticket);
    return std::move(verdict->refusal);
}

void Connection::announce_accept() const {
    if (!client_.behind_proxy) log().info("[{}] accepted; upgrading to ws", label());
}

net::awaitable<Result<void>> Connection::reply(const Route& route) {
    auto hello = ServerHello::ok(to_ip_address(route.ip), route.login_port, route.world_port);
    hello.offers_webrtc = admission_.webrtc != nullptr;
    auto webtransport = offer_webtransport();
    if (!webtransport) co_return std::move(webtransport).error();
    hello.webtransport = *webtransport;
    auto reply = hello.to_json();
    ws_.text(true);
    auto [reply_ec, reply_bytes] = co_await ws_.async_write(net::buffer(reply), use_nothrow);
    if (reply_ec) {
        metrics::handshake_failed(HandshakeResult::closed_early);
        co_return ErrorChain::from(reply_ec).context(fmt::format("[{}] send handshake reply", label()));
    }
    metrics::handshake_succeeded(std::chrono::steady_clock::now() - accepted_at_);
    log().info("[{}] routing to {} ({}:{} login, :{} world)", label(), route.host, route.ip, route.login_port,
               route.world_port);
    co_return Result<void>{};
}

Result<std::optional<WebTransportOffer>> Connection::offer_webtransport() {
    if (!admission_.webtransport) return std::optional<WebTransportOffer>();
    auto ticket = WebTransportTicket::issue(std::move(admission_.webtransport), ws_.get_executor(), label());
    if (!ticket) return std::move(ticket).error().context(fmt::format("[{}] offer a webtransport session", label()));
    webtransport_.emplace(std::move(*ticket));
    return std::optional<WebTransportOffer>(webtransport_->offer());
}

net::awaitable<Result<void>> Connection::relay_datagrams(const Route& route, const RelayControls& relay_controls) {
    const auto& label = this->label();
    auto udp = bind_udp_socket(ws_.get_executor(), route.ip);
    if (!udp) co_return std::move(udp).error().context(fmt::format("[{}] bind ephemeral udp socket", label));
    log().info("[{}] udp socket bound to {}", label, bound_address_text(*udp));

    ws_.binary(true);
    auto go_away = admission_.open ? admission_.open->go_away() : nullptr;
    RelayGuard guard(ws_.get_executor(), relay_controls, std::move(go_away), label);
    auto client_side = client_paths(ws_, guard, std::move(admission_.webrtc), webtransport_ ? &*webtransport_ : nullptr);
    co_return co_await relay(*client_side, *udp, route, guard);
}

void Connection::finish(const Result<void>& outcome) {
    // The stream and the configuration go with the connection's steps, and
    // the place is free before the closing line says the connection ended.
    error_code ignored;
    ws_.next_layer().socket().close(ignored);
    config_.reset();
    ticket_.reset();
    webtransport_.reset();  // its token admits no session from here on
    metrics::connection_ended(outcome ? metrics::ConnectionOutcome::closed : metrics::ConnectionOutcome::ended);
    if (outcome)
        log().info("[{}] connection closed", label());
    else if (closing_.quiet)
        log().debug("[{}] connection ended: {:#}", label(), outcome.error());
    else
        log().info("[{}] connection ended: {:#}", label(), outcome.error());
}

}  // namespace

net::awaitable<void> connection_task(TcpStream stream, tcp::endpoint peer, std::shared_ptr<const Config> config,
                                     Admission admission) {
    Connection connection(std::move(stream), peer, std::move(config), std::move(admission));
    co_await connection.run();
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
