#pragma once

// One connection, from the WebSocket upgrade through the handshake to the end
// of its relay.

#include "config/config.hpp"
#include "io/drain.hpp"
#include "io/io_types.hpp"

#include <boost/asio/ssl/context.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace wsbridge {

class ListenerCaps;
class WebRtcEndpoint;
class WebTransportEndpoint;

// What the accept loop lends a connection: the caps it is to take its place
// under once it knows who the client is, its entry on the list a drain works
// through, the TLS pair to serve it with, the WebRTC port its offer may be
// answered from, and the WebTransport port its reply offers a session on.
// Empty when none of those options is set.
struct Admission {
    std::shared_ptr<ListenerCaps> caps;  // outlives the place the connection takes under it
    std::optional<OpenConnections::Entry> open;
    std::shared_ptr<net::ssl::context> tls;
    std::shared_ptr<WebRtcEndpoint> webrtc;
    std::shared_ptr<WebTransportEndpoint> webtransport;
};

// The task the accept loop starts for each connection: runs it and writes its
// closing line.
net::awaitable<void> connection_task(TcpStream stream, net::ip::tcp::endpoint peer,
                                     std::shared_ptr<const Config> config, Admission admission = {});

// The completion handler of every connection task. An exception escaping a
// task is a bug, so it ends the process loudly rather than being swallowed.
void on_task_exit(std::exception_ptr failure);

}  // namespace wsbridge
