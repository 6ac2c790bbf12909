#pragma once

// The client's datagrams on their way to the server: every path's message is
// decoded and vetted here, by the same checks, and sent from the
// connection's UDP socket.

#include "base/error.hpp"
#include "io/client_paths.hpp"
#include "io/io_types.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace wsbridge {

class RelayGuard;

// Where one connection's datagrams go, fixed by its handshake.
struct Route {
    std::string host;  // as the client announced it
    net::ip::address ip;
    std::uint16_t login_port = 0;
    std::uint16_t world_port = 0;

    // The allowlist, in both directions: the two announced ports.
    bool allows(std::uint16_t port) const { return port == login_port || port == world_port; }
};

class ToServer {
public:
    ToServer(UdpSocket& udp, const Route& route, RelayGuard& guard) : udp_(udp), route_(route), guard_(guard) {}

    // Relays one message of `size` bytes, of which `kept` holds the first
    // ones, that came over `path`: a port on the allowlist and a payload
    // within the limit become one datagram to the route's address; a datagram
    // over the client's rate is dropped with its warning. Anything else the
    // message is, it ends the relay.
    net::awaitable<Result<void>> forward(std::span<const std::uint8_t> kept, std::size_t size, ClientPath path);

private:
    UdpSocket& udp_;
    const Route& route_;
    RelayGuard& guard_;
};

}  // namespace wsbridge
