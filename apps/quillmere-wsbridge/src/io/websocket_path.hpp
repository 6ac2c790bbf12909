#pragma once

// The client's WebSocket as its one path: binary messages carry datagrams
// both ways, and text after the handshake is a protocol error.

#include "io/client_paths.hpp"
#include "io/ws_stream.hpp"
#include "wire/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wsbridge {

class RelayGuard;

class WebSocketPath : public ClientPaths {
public:
    WebSocketPath(WebSocket& ws, RelayGuard& guard);

    net::awaitable<Result<void>> receive(ToServer& to_server) override;
    net::awaitable<Result<void>> ready_for_server(UdpSocket& udp, bool datagrams_may_wait) override;
    net::awaitable<Result<void>> send(DatagramBurst& burst) override;
    net::awaitable<void> go_away(std::string_view reason) override;

protected:
    // Whether another path takes a text message from the client (its
    // signalling); text that none takes ends the relay. Read while
    // receive() runs, so the longest text taken is `longest_message`.
    virtual bool take_text(std::span<const std::uint8_t> message);

    // Writes one text message to the client.
    net::awaitable<Result<void>> send_text(const std::string& text, std::string_view what);

    WebSocket& ws_;
    RelayGuard& guard_;
    std::size_t longest_message_ = DATAGRAM_MESSAGE_BYTES;
};

}  // namespace wsbridge
