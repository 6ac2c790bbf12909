#pragma once

// The client's WebSocket with side paths beside it (side_path.hpp): the
// client's datagram messages come over all of them, and the server's go over
// the first open side path that holds each one, else over the WebSocket. A
// text message is offered to each side path in turn (its signalling), and any
// reply goes back over the WebSocket.

#include "io/doorbell.hpp"
#include "io/side_path.hpp"
#include "io/websocket_path.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wsbridge {

class WebSocketAndSides : public WebSocketPath {
public:
    WebSocketAndSides(WebSocket& ws, RelayGuard& guard, std::vector<std::unique_ptr<SidePath>> sides);

    net::awaitable<Result<void>> receive(ToServer& to_server) override;
    net::awaitable<Result<void>> ready_for_server(UdpSocket& udp, bool datagrams_may_wait) override;
    net::awaitable<Result<void>> send(DatagramBurst& burst) override;

private:
    bool take_text(std::span<const std::uint8_t> message) override;
    net::awaitable<Result<void>> receive_sides(ToServer& to_server);
    net::awaitable<Result<void>> wait_for_server(UdpSocket& udp);
    bool awaits_text() const;
    bool any_side_open() const;
    SidePath* side_for(std::size_t message_size) const;
    void send_over(SidePath& side, DatagramBurst& burst, const std::vector<SidePath*>& chosen);

    std::vector<std::unique_ptr<SidePath>> sides_;
    std::optional<std::string> reply_;  // owed to the client, not yet written
    Doorbell reply_owed_;
    Doorbell side_arrival_;
};

}  // namespace wsbridge
