#pragma once

// The connection's WebSocket: Beast's stream over the bytes to the client
// (TCP, or TLS over it).

#include "io/client_stream.hpp"
#include "io/io_types.hpp"

#include <boost/beast/websocket/stream.hpp>

namespace wsbridge {

namespace websocket = boost::beast::websocket;

using WebSocket = websocket::stream<ClientStream>;

}  // namespace wsbridge
