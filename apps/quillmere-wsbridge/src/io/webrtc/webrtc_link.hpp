#pragma once

// A connection's side of the WebRTC path (--webrtc): the signalling on its
// WebSocket, and the peer connection that lives as long as the WebSocket.

#include "io/io_types.hpp"
#include "io/webrtc/channel_peer.hpp"
#include "io/webrtc/webrtc_endpoint.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wsbridge {

class WebRtcLink {
public:
    WebRtcLink(std::shared_ptr<WebRtcEndpoint> endpoint, net::ip::address reached_at, ConnectionExecutor connection,
               std::string label);
    ~WebRtcLink();  // ends the peer connection
    WebRtcLink(const WebRtcLink&) = delete;
    WebRtcLink& operator=(const WebRtcLink&) = delete;

    // The reply to a text message from the client: the answer to its offer,
    // or the offer's refusal. None for any other text, which is not part of
    // the protocol, and for a second offer: a connection makes one.
    std::optional<std::string> reply_to(std::string_view message);
    // Whether the client has made its offer.
    bool offered() const { return offered_; }

    // Whether the server's datagrams go over the data channel.
    bool channel_open() const { return mailbox_->open.load(std::memory_order_relaxed); }
    // Sends a datagram message over the channel; one it cannot take is lost.
    void send_on_channel(std::span<const std::uint8_t> message);
    // The channel's side of the connection, on its worker: what the browser
    // sent over it, whether or not an offer was ever made.
    ChannelMailbox& mailbox() { return *mailbox_; }

private:
    std::shared_ptr<WebRtcEndpoint> endpoint_;
    net::ip::address reached_at_;
    std::string label_;
    bool offered_ = false;
    std::shared_ptr<ChannelPeer> peer_;  // once the offer is answered; on this worker
    std::shared_ptr<ChannelMailbox> mailbox_;  // shared with the peer once the offer is answered
};

}  // namespace wsbridge
