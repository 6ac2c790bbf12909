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

// Opens and binds the shared port so that peers' sockets can share it. A
// port in use by anyone is refused first, as a plain bind refuses it (a
// socket that shares ports would not be), and the port's datagrams from
// sources no peer socket is connected to all come to this socket: without
// that, a peer's socket bound but not yet connected would get a share.
boost::system::error_code bind_shared_port(UdpSocket& socket, const net::ip::udp::endpoint& wanted);

// A socket on `shared` (the shared port's bound address) connected to `source`.
Result<UdpSocket> connected_socket(const ConnectionExecutor& executor, const net::ip::udp::endpoint& shared,
                                   const net::ip::udp::endpoint& source);

}  // namespace wsbridge
