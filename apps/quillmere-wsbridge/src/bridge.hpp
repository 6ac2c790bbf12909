#pragma once

#include "config.hpp"
#include "error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wsbridge {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

// Each connection lives on one worker: a context run by a single thread, so
// every step of the connection is serialised on it without a lock (the
// thread is the connection's strand).
using ConnectionExecutor = net::io_context::executor_type;
using TcpStream = net::basic_stream_socket<net::ip::tcp, ConnectionExecutor>;
using WebSocket = websocket::stream<TcpStream>;
using UdpSocket = net::basic_datagram_socket<net::ip::udp, ConnectionExecutor>;

// Where one connection's datagrams go, fixed by its handshake.
struct Route {
    std::string host;  // as the client announced it
    net::ip::address ip;
    std::uint16_t login_port = 0;
    std::uint16_t world_port = 0;
};

// The connection workers: one single-threaded context per processor.
using WorkerPool = std::vector<std::unique_ptr<net::io_context>>;

// Binds the listener and accepts forever; returns only when start-up fails.
// Connections go to the workers in turn; the listener stays on the calling context.
net::awaitable<ErrorChain> run(Config config, WorkerPool& workers);

net::awaitable<ErrorChain> accept_loop(net::ip::tcp::acceptor listener, Config config, WorkerPool& workers);

// Carries one accepted connection from the upgrade to the end of its relay.
net::awaitable<Result<void>> handle_connection(TcpStream stream, net::ip::tcp::endpoint peer,
                                               std::shared_ptr<const Config> config);

// Reads exactly one message, the handshake, and turns it into a Route.
net::awaitable<Result<Route>> read_handshake(WebSocket& ws, const Config& config);

// Looks up `host` and picks the first IPv4 address, else the first address.
net::awaitable<Result<net::ip::address>> resolve_host(const std::string& host, std::uint16_t port);

// The relay halves. Both return their outcome as a value and never throw, so
// the race can cancel the loser.
net::awaitable<Result<void>> forward_ws_to_udp(WebSocket& ws, UdpSocket& udp, const Route& route,
                                               const std::string& label);
net::awaitable<Result<void>> forward_udp_to_ws(WebSocket& ws, UdpSocket& udp, const Route& route,
                                               const std::string& label);

// "192.0.2.7:51000" or "[2001:db8::5]:51000": the connection label.
std::string endpoint_text(const net::ip::tcp::endpoint& endpoint);
std::string endpoint_text(const net::ip::udp::endpoint& endpoint);

}  // namespace wsbridge
