#pragma once

// One connection, from the WebSocket upgrade through the handshake to the end
// of its relay.

#include "config.hpp"
#include "error.hpp"
#include "io_types.hpp"
#include "relay.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace wsbridge {

// The task the accept loop starts for each connection: runs it and writes its
// closing line.
net::awaitable<void> connection_task(TcpStream stream, net::ip::tcp::endpoint peer,
                                     std::shared_ptr<const Config> config);

// The completion handler of every connection task. An exception escaping a
// task is a bug, so it ends the process loudly rather than being swallowed.
void on_task_exit(std::exception_ptr failure);

// Carries one accepted connection from the upgrade to the end of its relay.
net::awaitable<Result<void>> handle_connection(TcpStream stream, net::ip::tcp::endpoint peer,
                                               std::shared_ptr<const Config> config);

// Reads exactly one message, the handshake, and turns it into a Route.
net::awaitable<Result<Route>> read_handshake(WebSocket& ws, const Config& config);

// Looks up `host` and picks the first IPv4 address, else the first address.
net::awaitable<Result<net::ip::address>> resolve_host(const std::string& host, std::uint16_t port);

}  // namespace wsbridge
