#pragma once

// One connection, from the WebSocket upgrade through the handshake to the end
// of its relay.

#include "config.hpp"
#include "connection_caps.hpp"
#include "error.hpp"
#include "io_types.hpp"
#include "upgrade.hpp"

#include <exception>
#include <memory>
#include <optional>

namespace wsbridge {

// A connection's standing under the connection caps, decided at accept: the
// place it holds until it ends, or the refusal it is to be answered with.
// Empty when no cap is set.
struct Admission {
    std::shared_ptr<ConnectionCaps> caps;  // outlives the ticket that points into it
    std::optional<ConnectionCaps::Ticket> ticket;
    std::optional<HttpRefusal> refusal;
};

// The task the accept loop starts for each connection: runs it and writes its
// closing line.
net::awaitable<void> connection_task(TcpStream stream, net::ip::tcp::endpoint peer,
                                     std::shared_ptr<const Config> config, Admission admission = {});

// The completion handler of every connection task. An exception escaping a
// task is a bug, so it ends the process loudly rather than being swallowed.
void on_task_exit(std::exception_ptr failure);

}  // namespace wsbridge
