#pragma once

// The WebRTC data channel as a side path of the client's WebSocket
// (--webrtc): the client's offer comes as text on the WebSocket and its
// answer goes back there; once the channel is open, it carries the server's
// datagrams, and the client's come over both.

#include "io/side_path.hpp"
#include "io/webrtc/webrtc_link.hpp"
#include "io/ws_stream.hpp"

#include <memory>

namespace wsbridge {

class WebRtcEndpoint;

class ChannelSide : public SidePath {
public:
    explicit ChannelSide(std::unique_ptr<WebRtcLink> link) : link_(std::move(link)) {}

    ClientPath path() const override { return ClientPath::data_channel; }
    SideMailbox& mailbox() override { return link_->mailbox(); }
    // A data channel message holds any datagram message.
    bool carries(std::size_t /*message_size*/) const override { return link_->channel_open(); }
    void send(std::span<const std::span<const std::uint8_t>> messages) override;
    std::optional<std::string> reply_to(std::string_view text) override { return link_->reply_to(text); }
    std::size_t longest_text() const override;
    // A connection makes one offer.
    bool awaits_text() const override { return !link_->offered(); }

private:
    std::unique_ptr<WebRtcLink> link_;
};

// The data channel beside the connection's WebSocket, through the bridge's
// WebRTC port.
std::unique_ptr<SidePath> channel_side(WebSocket& ws, const std::string& label, std::shared_ptr<WebRtcEndpoint> webrtc);

}  // namespace wsbridge
