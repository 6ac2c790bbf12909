#pragma once

// The relay's one seam to the client: the paths a connection's datagrams
// travel over. Every connection has its WebSocket; with --webrtc a data
// channel may join it, with --webtransport a WebTransport session. The relay sees only this interface, so a path is
// added by implementing it, not by branching the relay.

#include "base/error.hpp"
#include "io/io_types.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace wsbridge {

class DatagramBurst;
class ToServer;

// The path a client's datagram came over.
enum class ClientPath { websocket, data_channel, webtransport };

class ClientPaths {
public:
    virtual ~ClientPaths() = default;

    // Hands each datagram message the client sends, over any of its paths,
    // to `to_server` in the order each path received them, until the client
    // closes the WebSocket (success), a path fails, or `to_server` refuses a
    // message (the error).
    virtual net::awaitable<Result<void>> receive(ToServer& to_server) = 0;

    // Writes whatever the client is owed besides datagrams; then, unless
    // datagrams may already be waiting, waits until the server's socket has
    // some to read, writing what falls due meanwhile.
    virtual net::awaitable<Result<void>> ready_for_server(UdpSocket& udp, bool datagrams_may_wait) = 0;

    // Sends a burst of the server's datagrams, each already framed as its
    // message, in order.
    virtual net::awaitable<Result<void>> send(DatagramBurst& burst) = 0;

    // Ends the relay on the client's side: a Close with code 1001 and
    // `reason`, not waited for.
    virtual net::awaitable<void> go_away(std::string_view reason) = 0;
};

}  // namespace wsbridge
