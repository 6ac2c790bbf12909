#include "bridge.hpp"

#include "address.hpp"
#include "frame.hpp"
#include "handshake.hpp"
#include "logger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <exception>
#include <variant>

namespace wsbridge {

namespace {

namespace beast = boost::beast;
using net::ip::tcp;
using net::ip::udp;
using boost::system::error_code;
using logging::log;

constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);  // co_await yields (error_code, ...)

constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;
constexpr std::size_t RECEIVE_BUFFER_BYTES = MAX_PACKET_BYTES + 2;  // longer datagrams are cut to this

// System errors read "{} (os error {})"; those of the WebSocket layer and the
// resolver carry their own wording.
ErrorChain error_from(const error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return ErrorChain::from_system(std::error_code(ec.value(), std::system_category()));
    return ErrorChain(ec.message());
}

IpAddress to_ip_address(const net::ip::address& address) {
    if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
    auto v6 = address.to_v6();
    return IpAddress::v6(v6.to_bytes(), static_cast<std::uint32_t>(v6.scope_id()));
}

template <class Endpoint>
std::string endpoint_text_of(const Endpoint& endpoint) {
    return SocketAddress{to_ip_address(endpoint.address()), endpoint.port()}.to_string();
}

// Addresses are equal only within one family and byte for byte: an IPv4
// address never equals its IPv4-mapped IPv6 form.
bool same_ip(const net::ip::address& a, const net::ip::address& b) {
    if (a.is_v4() != b.is_v4()) return false;
    return a.is_v4() ? a.to_v4() == b.to_v4() : a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) { return endpoint_text_of(endpoint); }
std::string endpoint_text(const udp::endpoint& endpoint) { return endpoint_text_of(endpoint); }

}  // namespace wsbridge

// Endpoints format lazily, so a disabled trace line costs no string building.
template <>
struct fmt::formatter<boost::asio::ip::udp::endpoint> : fmt::formatter<std::string_view> {
    auto format(const boost::asio::ip::udp::endpoint& endpoint, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(wsbridge::endpoint_text(endpoint), ctx);
    }
};

template <>
struct fmt::formatter<boost::asio::ip::address> : fmt::formatter<std::string_view> {
    auto format(const boost::asio::ip::address& address, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(wsbridge::to_ip_address(address).to_string(), ctx);
    }
};

namespace wsbridge {

namespace {

// ---------------------------------------------------------------------------
// Handshake replies

// Writes one unmasked server frame header for a payload of `size` bytes.
void append_frame_header(std::string& out, std::uint8_t opcode, std::size_t size) {
    out.push_back(static_cast<char>(0x80 | opcode));  // FIN
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.push_back(126);
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xff));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
    }
}

// Sends the failure reply and then a Close without status, without waiting for
// the client's Close in return: a silent client would otherwise hold the task
// forever. The frames go straight to the TCP stream because the WebSocket layer
// may already have failed (a protocol error) or be unable to send a Close
// without waiting. Outcome ignored: the client may already be gone.
net::awaitable<void> send_failure_reply(WebSocket& ws, const ErrorChain& error) {
    constexpr std::uint8_t TEXT = 0x1, CLOSE = 0x8;
    auto reply = ServerHello::failure(error.alternate()).to_json();
    std::string frames;
    frames.reserve(reply.size() + 16);
    append_frame_header(frames, TEXT, reply.size());
    frames += reply;
    append_frame_header(frames, CLOSE, 0);
    co_await net::async_write(ws.next_layer(), net::buffer(frames), use_nothrow);
}

// The client sees control frames only through this hook; before the handshake
// any of them is the connection's first item, which ends it.
class FirstControlFrame {
public:
    explicit FirstControlFrame(WebSocket& ws) : ws_(ws) {
        ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
            if (seen_.empty()) seen_ = describe(kind, payload);
            // A Ping is answered by the layer, which then reads on: stop the
            // reading side so the pending read ends instead of waiting.
            if (kind != websocket::frame_type::close) {
                error_code ignored;
                ws_.next_layer().shutdown(tcp::socket::shutdown_receive, ignored);
            }
        });
    }
    ~FirstControlFrame() { ws_.control_callback(); }
    FirstControlFrame(const FirstControlFrame&) = delete;
    FirstControlFrame& operator=(const FirstControlFrame&) = delete;

    const std::string& seen() const { return seen_; }

private:
    std::string describe(websocket::frame_type kind, std::string_view payload) const {
        switch (kind) {
            case websocket::frame_type::ping: return fmt::format("Ping({:?})", payload);
            case websocket::frame_type::pong: return fmt::format("Pong({:?})", payload);
            case websocket::frame_type::close: {
                const auto& reason = ws_.reason();
                if (reason.code == websocket::close_code::none) return "Close(None)";
                return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: {:?} }}))",
                                   static_cast<unsigned>(reason.code),
                                   std::string_view(reason.reason.data(), reason.reason.size()));
            }
        }
        return "Frame";
    }

    WebSocket& ws_;
    std::string seen_;
};

Result<std::uint16_t> choose_world_port(const ClientHello& hello, const Config& config) {
    if (hello.world_port) {
        if (*hello.world_port == hello.login_port)
            return ErrorChain(fmt::format("handshake login_port and world_port must differ (got {} for both)",
                                          hello.login_port));
        return *hello.world_port;
    }
    // A signed 32-bit sum that wraps, as the offset's own type would.
    auto derived = static_cast<std::int32_t>(static_cast<std::uint32_t>(hello.login_port) +
                                             static_cast<std::uint32_t>(config.default_world_port_offset));
    if (derived < 1 || derived > 65535)
        return ErrorChain(fmt::format("derived world_port {} from login_port {} + offset {} is out of range", derived,
                                      hello.login_port, config.default_world_port_offset));
    return static_cast<std::uint16_t>(derived);
}

Result<void> check_hello(const ClientHello& hello) {
    if (hello.v != PROTOCOL_VERSION)
        return ErrorChain(
            fmt::format("unsupported handshake version {} (server speaks v{})", hello.v, PROTOCOL_VERSION));
    if (hello.host.empty()) return ErrorChain("handshake host is empty");
    if (hello.login_port == 0) return ErrorChain("handshake login_port must be non-zero");
    return {};
}

// ---------------------------------------------------------------------------
// The relay

std::string debug_result(const Result<void>& result) {
    return result ? "Ok(())" : fmt::format("Err({:?})", result.error());
}

net::awaitable<Result<void>> relay(WebSocket& ws, UdpSocket& udp, const Route& route, const std::string& label) {
    using namespace net::experimental::awaitable_operators;
    // Both halves run on this connection's worker thread; the first to finish
    // ends the race, and the other is cancelled where it waits.
    auto winner = co_await (forward_ws_to_udp(ws, udp, route, label) || forward_udp_to_ws(ws, udp, route, label));
    if (winner.index() == 0) {
        auto& result = std::get<0>(winner);
        log().debug("[{}] ws→udp half exited: {}", label, debug_result(result));
        co_return std::move(result);
    }
    auto& result = std::get<1>(winner);
    log().debug("[{}] udp→ws half exited: {}", label, debug_result(result));
    co_return std::move(result);
}

Result<UdpSocket> bind_udp_socket(const ConnectionExecutor& executor, const net::ip::address& server_ip) {
    // The wildcard of the server's family: an IPv4 socket cannot reach an
    // IPv6-only server.
    auto family = server_ip.is_v4() ? udp::v4() : udp::v6();
    UdpSocket udp(executor);
    error_code ec;
    udp.open(family, ec);
    if (!ec) udp.bind(udp::endpoint(family, 0), ec);
    if (ec) return error_from(ec);
    return udp;
}

std::string bound_address_text(const UdpSocket& udp) {
    error_code ec;
    auto local = udp.local_endpoint(ec);
    return ec ? "None" : fmt::format("Some({})", endpoint_text(local));
}

// Runs one connection and writes its closing line. An exception escaping here
// is a bug, so it ends the process loudly rather than being swallowed.
net::awaitable<void> connection_task(TcpStream stream, tcp::endpoint peer, std::shared_ptr<const Config> config) {
    auto label = endpoint_text(peer);
    auto outcome = co_await handle_connection(std::move(stream), peer, std::move(config));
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

}  // namespace

// ---------------------------------------------------------------------------
// Listener

net::awaitable<ErrorChain> run(Config config, WorkerPool& workers) {
    tcp::acceptor listener(co_await net::this_coro::executor);
    auto endpoint = config.listen.ip.family == IpAddress::Family::v4
                        ? tcp::endpoint(net::ip::address_v4(std::to_array({config.listen.ip.bytes[0],
                                                                           config.listen.ip.bytes[1],
                                                                           config.listen.ip.bytes[2],
                                                                           config.listen.ip.bytes[3]})),
                                        config.listen.port)
                        : tcp::endpoint(net::ip::address_v6(config.listen.ip.bytes, config.listen.ip.scope_id),
                                        config.listen.port);
    error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(-1, ec);  // the system clamps it to its largest backlog
    if (ec) co_return error_from(ec).context(fmt::format("bind {}", config.listen.to_string()));
    co_return co_await accept_loop(std::move(listener), std::move(config), workers);
}

net::awaitable<ErrorChain> accept_loop(tcp::acceptor listener, Config config, WorkerPool& workers) {
    if (logging::max_level_admits(logging::Level::info)) {
        error_code ec;
        auto local = listener.local_endpoint(ec);
        if (ec) {
            listener.close(ec);
            co_return error_from(ec);
        }
        log().info("listening on ws://{}  (per-connection routing; default world-port offset = {:+})",
                   endpoint_text(local), config.default_world_port_offset);
    }
    auto shared_config = std::make_shared<const Config>(std::move(config));
    std::size_t next_worker = 0;
    for (;;) {
        tcp::endpoint peer;
        auto& worker = *workers[next_worker++ % workers.size()];
        // No pause after a failure: once descriptors free up, accepting resumes.
        auto [ec, stream] = co_await listener.async_accept(worker.get_executor(), peer, use_nothrow);
        if (ec) {
            log().warn("accept failed: {}", error_from(ec));
            continue;
        }
        // A relay forwards each datagram as it comes: Nagle's algorithm would hold
        // the second frame of a burst until the client's delayed ACK.
        error_code nodelay_ec;
        stream.set_option(tcp::no_delay(true), nodelay_ec);  // the bytes are the same without it; only later
        auto executor = stream.get_executor();
        net::co_spawn(executor, connection_task(std::move(stream), peer, shared_config), on_task_exit);
    }
}

// ---------------------------------------------------------------------------
// One connection

net::awaitable<Result<void>> handle_connection(TcpStream stream, tcp::endpoint peer,
                                               std::shared_ptr<const Config> config) {
    const auto label = endpoint_text(peer);
    log().info("[{}] accepted; upgrading to ws", label);

    WebSocket ws(std::move(stream));
    ws.read_message_max(MAX_MESSAGE_BYTES);
    ws.auto_fragment(false);  // one datagram, one frame
    auto [accept_ec] = co_await ws.async_accept(use_nothrow);
    if (accept_ec) co_return error_from(accept_ec).context(fmt::format("[{}] websocket handshake", label));

    auto route = co_await read_handshake(ws, *config);
    config.reset();
    if (!route) {
        co_await send_failure_reply(ws, route.error());
        co_return std::move(route).error();
    }

    auto reply = ServerHello::ok(to_ip_address(route->ip), route->login_port, route->world_port).to_json();
    ws.text(true);
    auto [reply_ec, reply_bytes] = co_await ws.async_write(net::buffer(reply), use_nothrow);
    if (reply_ec) co_return error_from(reply_ec).context(fmt::format("[{}] send handshake reply", label));
    log().info("[{}] routing to {} ({}:{} login, :{} world)", label, route->host, route->ip, route->login_port,
               route->world_port);

    auto udp = bind_udp_socket(ws.get_executor(), route->ip);
    if (!udp) co_return std::move(udp).error().context(fmt::format("[{}] bind ephemeral udp socket", label));
    log().info("[{}] udp socket bound to {}", label, bound_address_text(*udp));

    ws.binary(true);
    co_return co_await relay(ws, *udp, *route, label);
}

net::awaitable<Result<Route>> read_handshake(WebSocket& ws, const Config& config) {
    beast::flat_buffer message;
    error_code ec;
    {
        FirstControlFrame control(ws);
        std::tie(ec, std::ignore) = co_await ws.async_read(message, use_nothrow);
        if (!control.seen().empty())
            co_return ErrorChain(fmt::format("unexpected ws frame during handshake: {}", control.seen()));
    }
    if (ec == websocket::error::closed || ec == net::error::eof) co_return ErrorChain("ws closed before handshake");
    if (ec) co_return error_from(ec).context("ws read during handshake");
    if (ws.got_binary()) co_return ErrorChain("first ws frame must be a text JSON handshake, got binary");

    auto data = message.cdata();
    auto hello = parse_client_hello(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!hello) co_return std::move(hello).error().context("parse handshake JSON");
    if (auto checked = check_hello(*hello); !checked) co_return std::move(checked).error();
    auto world_port = choose_world_port(*hello, config);
    if (!world_port) co_return std::move(world_port).error();

    auto ip = co_await resolve_host(hello->host, hello->login_port);
    if (!ip) co_return std::move(ip).error();
    co_return Route{std::move(hello->host), *ip, hello->login_port, *world_port};
}

net::awaitable<Result<net::ip::address>> resolve_host(const std::string& host, std::uint16_t port) {
    // A literal address needs no lookup, and skipping it keeps set-up off the
    // resolver's thread.
    error_code literal_ec;
    auto literal = net::ip::make_address(host, literal_ec);
    if (!literal_ec) co_return literal;

    udp::resolver resolver(co_await net::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_nothrow);
    if (ec) co_return error_from(ec).context(fmt::format("resolve host {}", host));
    if (results.empty()) co_return ErrorChain(fmt::format("DNS returned no addresses for {}", host));
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) co_return entry.endpoint().address();
    co_return results.begin()->endpoint().address();
}

// ---------------------------------------------------------------------------
// Relay halves

net::awaitable<Result<void>> forward_ws_to_udp(WebSocket& ws, UdpSocket& udp, const Route& route,
                                               const std::string& label) {
    beast::flat_buffer message;  // reused: its capacity stays after each message
    for (;;) {
        message.clear();
        auto [read_ec, read_bytes] = co_await ws.async_read(message, use_nothrow);
        if (read_ec == websocket::error::closed) {
            log().debug("[{}] received ws close", label);
            co_return Result<void>{};
        }
        if (read_ec) co_return error_from(read_ec).context(fmt::format("[{}] ws read", label));
        if (!ws.got_binary())
            co_return ErrorChain(fmt::format("[{}] post-handshake non-binary ws frame is not part of the protocol", label));

        auto data = message.cdata();
        auto frame = decode_frame({static_cast<const std::uint8_t*>(data.data()), data.size()});
        if (!frame) co_return std::move(frame).error().context(fmt::format("[{}] decode ws frame", label));
        if (frame->port != route.login_port && frame->port != route.world_port)
            co_return ErrorChain(fmt::format("[{}] ws frame destination port {} not on allowlist (login={}, world={})",
                                             label, frame->port, route.login_port, route.world_port));

        udp::endpoint destination(route.ip, frame->port);
        auto [send_ec, sent] =
            co_await udp.async_send_to(net::buffer(frame->payload.data(), frame->payload.size()), destination,
                                       use_nothrow);
        if (send_ec)
            co_return error_from(send_ec).context(fmt::format("[{}] udp send_to {}", label, endpoint_text(destination)));
        if (sent != frame->payload.size())
            co_return ErrorChain(fmt::format("[{}] short udp write to {}: {}/{} bytes", label,
                                             endpoint_text(destination), sent, frame->payload.size()));
        log().trace("[{}] ws→udp {} bytes → {}", label, sent, destination);
    }
}

net::awaitable<Result<void>> forward_udp_to_ws(WebSocket& ws, UdpSocket& udp, const Route& route,
                                               const std::string& label) {
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_BYTES);  // allocated once, reused for every datagram
    for (;;) {
        udp::endpoint source;
        auto [recv_ec, received] = co_await udp.async_receive_from(net::buffer(buffer), source, use_nothrow);
        if (recv_ec) co_return error_from(recv_ec).context(fmt::format("[{}] udp recv_from", label));

        if (!same_ip(source.address(), route.ip)) {
            log().warn("[{}] dropping datagram from unexpected source ip {}: expected {}", label, source.address(),
                       route.ip);
            continue;
        }
        if (source.port() != route.login_port && source.port() != route.world_port) {
            log().warn("[{}] dropping datagram from {}: source port not on allowlist (login={}, world={})", label,
                       source, route.login_port, route.world_port);
            continue;
        }

        auto frame = encode_frame(source.port(), {buffer.data(), received});
        if (!frame)
            co_return std::move(frame).error().context(
                fmt::format("[{}] encode ws frame from {}", label, endpoint_text(source)));
        auto [send_ec, sent] = co_await ws.async_write(net::buffer(*frame), use_nothrow);
        if (send_ec) co_return error_from(send_ec).context(fmt::format("[{}] ws send", label));
        log().trace("[{}] udp→ws {} bytes ← {}", label, received, source);
    }
}

}  // namespace wsbridge
