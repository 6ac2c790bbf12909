#pragma once

// The I/O vocabulary shared by the listener, the connection and the relay.
// The WebSocket type lives in ws_stream.hpp, so that the modules which only pass
// sockets along (the listener, the runtime) do not compile Beast.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wsbridge {

namespace net = boost::asio;

// Each connection lives on one worker: a context run by a single thread, so
// every step of the connection is serialised on it without a lock (the
// thread is the connection's strand).
using ConnectionExecutor = net::io_context::executor_type;
using TcpStream = net::basic_stream_socket<net::ip::tcp, ConnectionExecutor>;
using UdpSocket = net::basic_datagram_socket<net::ip::udp, ConnectionExecutor>;

// Every await yields (error_code, ...) instead of throwing: exceptions stop at
// the edges, and a relay half that threw would leave its twin running.
inline constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

}  // namespace wsbridge
