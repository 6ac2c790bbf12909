#pragma once

// The connection's WebSocket: Beast's stream over the connection's TCP socket.

#include "io_types.hpp"

#include <boost/beast/websocket/stream.hpp>

namespace wsbridge {

namespace websocket = boost::beast::websocket;

using WebSocket = websocket::stream<TcpStream>;

}  // namespace wsbridge
