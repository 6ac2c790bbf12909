/*
 * Adapts a WebRtcLink to the side path interface: the factory builds the link on the WebSocket's
 * executor, and a burst reaches it one message at a time, in order.
 */
#include "io/webrtc/channel_paths.hpp"

#include "io/webrtc/webrtc_endpoint.hpp"
#include "webrtc/webrtc_signal.hpp"

namespace wsbridge {

void ChannelSide::send(std::span<const std::span<const std::uint8_t>> messages) {
    for (const auto message : messages) link_->send_on_channel(message);
}

// The WebSocketAndSides constructor raises longest_message_ to at least this.
std::size_t ChannelSide::longest_text() const { return MAX_SIGNAL_MESSAGE_BYTES; }

std::unique_ptr<SidePath> channel_side(WebSocket& ws, const std::string& label, std::shared_ptr<WebRtcEndpoint> webrtc) {
    // The candidate defaults to the address the client reached the WebSocket at.
    boost::system::error_code ec;
    // A failed lookup does not throw: the endpoint is then default-constructed, its address the
    // unspecified 0.0.0.0.
    auto reached_at = ws.next_layer().socket().local_endpoint(ec).address();
    auto link = std::make_unique<WebRtcLink>(std::move(webrtc), reached_at, ws.get_executor(), label);
    return std::make_unique<ChannelSide>(std::move(link));
}

}  // namespace wsbridge
