#pragma once

// A peer connection's own UDP socket on the shared WebRTC port: bound to the
// same address with SO_REUSEPORT and connected to one source of the peer's,
// so that the system delivers that source's datagrams to it rather than to
// the shared socket (a connected socket matches a datagram more closely), on
// the peer's worker.

#include "base/error.hpp"
#include "io/io_types.hpp"

#include <boost/asio/socket_base.hpp>

#include <sys/socket.h>

namespace wsbridge {

using ReusePort = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Makes the group of sockets sharing the port give every datagram that no
// connected socket takes to its first socket, the shared one: without it a
// peer's socket, bound but not yet connected, would get a share of them.
boost::system::error_code steer_unconnected_to_first(int shared_socket);

// A socket on `shared` (the shared port's bound address) connected to `source`.
Result<UdpSocket> connected_socket(const ConnectionExecutor& executor, const net::ip::udp::endpoint& shared,
                                   const net::ip::udp::endpoint& source);

}  // namespace wsbridge
