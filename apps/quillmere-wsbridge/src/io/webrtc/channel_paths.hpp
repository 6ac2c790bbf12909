#pragma once

// The client's WebSocket with a WebRTC data channel beside it (--webrtc): the
// client's offer comes as text on the WebSocket and its answer goes back
// there; once the channel is open, it carries the server's datagrams, and the
// client's come over both.

#include "io/client_paths.hpp"
#include "io/doorbell.hpp"
#include "io/webrtc/webrtc_link.hpp"
#include "io/websocket_path.hpp"

#include <memory>
#include <optional>
#include <string>

namespace wsbridge {

class WebRtcEndpoint;

class WebSocketAndChannel : public WebSocketPath {
public:
    WebSocketAndChannel(WebSocket& ws, RelayGuard& guard, std::unique_ptr<WebRtcLink> link);

    net::awaitable<Result<void>> receive(ToServer& to_server) override;
    net::awaitable<Result<void>> ready_for_server(UdpSocket& udp, bool datagrams_may_wait) override;
    net::awaitable<Result<void>> send(DatagramBurst& burst) override;

private:
    bool take_text(std::span<const std::uint8_t> message) override;
    net::awaitable<Result<void>> receive_channel(ToServer& to_server);
    void send_over_channel(DatagramBurst& burst);

    std::unique_ptr<WebRtcLink> link_;
    std::optional<std::string> reply_;  // owed to the client, not yet written
    Doorbell reply_owed_;
    Doorbell channel_arrival_;
};

// The paths of a connection's relay: its WebSocket, with the data channel
// beside it when the bridge has a WebRTC port (`webrtc`, null without one).
std::unique_ptr<ClientPaths> client_paths(WebSocket& ws, RelayGuard& guard, std::shared_ptr<WebRtcEndpoint> webrtc);

}  // namespace wsbridge
