#pragma once

// One connection, from the WebSocket upgrade through the handshake to the end
// of its relay.

#include "config.hpp"
#include "error.hpp"
#include "io_types.hpp"

#include <exception>
#include <memory>

namespace wsbridge {

// The task the accept loop starts for each connection: runs it and writes its
// closing line.
net::awaitable<void> connection_task(TcpStream stream, net::ip::tcp::endpoint peer,
                                     std::shared_ptr<const Config> config);

// The completion handler of every connection task. An exception escaping a
// task is a bug, so it ends the process loudly rather than being swallowed.
void on_task_exit(std::exception_ptr failure);

}  // namespace wsbridge
