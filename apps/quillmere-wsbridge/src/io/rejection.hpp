#pragma once

// The handshake-rejection path: how a client whose handshake failed learns why.
//
// It steps around the WebSocket layer, for two reasons. The layer may already
// have failed (a protocol error ends its use), and its own close waits for the
// client's Close in reply, which a silent client would turn into a task held
// forever. So the failure reply and a Close without status are written as raw
// server frames straight to the TCP stream, and nothing is awaited after them.
// And the layer answers control frames by itself: before the handshake any
// control frame is the connection's first item and must end it, so a hook
// watches for them while the handshake is read.

#include "base/error.hpp"
#include "io/ws_stream.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace wsbridge {

// The bytes sent to a rejected client: one unmasked text frame holding
// `reply`, then one Close frame without status code or reason.
std::string failure_reply_frames(std::string_view reply);

// One unmasked Close frame with a status code and a reason (at most 123 bytes).
std::string close_frame(std::uint16_t code, std::string_view reason);

// Sends that Close straight to the TCP stream, for a connection the bridge
// ends itself (the idle timeout). Nothing is awaited after it, and the
// outcome is ignored.
net::awaitable<void> send_close_without_waiting(WebSocket& ws, std::uint16_t code, std::string_view reason);

// Sends the failure reply for `error` and the Close. The outcome is ignored:
// the client may already be gone.
net::awaitable<void> send_failure_reply(WebSocket& ws, const ErrorChain& error);

// While alive, records the first control frame (Ping, Pong, Close) the client
// sends and stops the pending read, which would otherwise go on past a Ping.
class FirstControlFrame {
public:
    explicit FirstControlFrame(WebSocket& ws);
    ~FirstControlFrame();
    FirstControlFrame(const FirstControlFrame&) = delete;
    FirstControlFrame& operator=(const FirstControlFrame&) = delete;

    // The frame in debug form ("Ping(\"x\")", "Close(None)"), or empty when none came.
    const std::string& seen() const { return seen_; }

private:
    std::string describe(websocket::frame_type kind, std::string_view payload) const;

    WebSocket& ws_;
    std::string seen_;
};

}  // namespace wsbridge
