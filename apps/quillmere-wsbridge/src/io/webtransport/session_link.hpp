#pragma once

// What a WebTransport session and its WebSocket connection share. The
// connection owns it (its ticket); a token holds it by a weak reference, and
// so does the session, which therefore never outlives its connection.

#include "io/io_types.hpp"
#include "io/side_path.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace wsbridge {

class SessionPeer;

struct SessionLink {
    SessionLink(ConnectionExecutor connection, std::string label)
        : connection(connection), label(std::move(label)), mailbox(std::make_shared<SideMailbox>(connection)) {}

    ConnectionExecutor connection;
    std::string label;
    // On the connection's worker: the session's datagrams for the relay, and
    // whether the session is open (which the session sets).
    std::shared_ptr<SideMailbox> mailbox;
    // The largest message one of the session's datagrams holds, while it is
    // open; the session sets it.
    std::atomic<std::size_t> room{0};

    // On the endpoint's context only: the session serving the connection,
    // and whether the connection's relay has ended (a CONNECT is refused then).
    std::weak_ptr<SessionPeer> peer;
    bool relay_ended = false;
};

}  // namespace wsbridge
