#pragma once

// A path beside the client's WebSocket that carries datagram messages both
// ways while it is open: the WebRTC data channel (--webrtc) and the
// WebTransport session (--webtransport). The relay's ClientPaths for a
// connection with side paths (side_paths.hpp) takes the client's messages
// from each one's mailbox and hands it the server's while it is open;
// everything else goes over the WebSocket.

#include "io/client_paths.hpp"
#include "io/io_types.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge {

using Datagram = std::vector<std::uint8_t>;

// What a side path and its WebSocket connection share, on the connection's
// worker: whether the path is open, and the client's messages that came over
// it on their way to the relay.
struct SideMailbox {
    explicit SideMailbox(ConnectionExecutor executor) : connection(std::move(executor)) {}

    // Whether the server's datagrams go over the path; its owner sets it,
    // from whichever thread serves the path.
    std::atomic<bool> open{false};

    ConnectionExecutor connection;
    std::deque<Datagram> inbox;   // the client's messages from the path, oldest first
    std::function<void()> wake;   // set while the relay waits for the inbox

    // Past this many waiting, the path's messages are dropped, as a full
    // socket buffer drops datagrams.
    static constexpr std::size_t INBOX_LIMIT = 256;
};

class SidePath {
public:
    virtual ~SidePath() = default;

    // How the client's messages that came this way are named and counted.
    virtual ClientPath path() const = 0;

    // On the connection's worker: the client's messages, and the open flag.
    virtual SideMailbox& mailbox() = 0;

    // Whether a server's message of `message_size` bytes goes over this path
    // now: it is open and one of its datagrams holds the message.
    virtual bool carries(std::size_t message_size) const = 0;

    // Sends the server's messages, each as it is; one the path cannot take is
    // lost, as a datagram may be.
    virtual void send(std::span<const std::span<const std::uint8_t>> messages) = 0;

    // The reply owed to a text message from the client, when this path takes
    // it (its signalling); none when the text is not for this path.
    virtual std::optional<std::string> reply_to(std::string_view /*text*/) { return std::nullopt; }
    // The longest text message this path takes; 0 for a path that takes none.
    virtual std::size_t longest_text() const { return 0; }
    // Whether a text message may still come for this path: until then the
    // wait for the server's datagrams also waits for a reply to write.
    virtual bool awaits_text() const { return false; }
};

}  // namespace wsbridge
