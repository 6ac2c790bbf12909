#include "io/webrtc/webrtc_link.hpp"

#include "base/logger.hpp"
#include "metrics/metrics.hpp"
#include "webrtc/webrtc_signal.hpp"

namespace wsbridge {

using logging::log;

WebRtcLink::WebRtcLink(std::shared_ptr<WebRtcEndpoint> endpoint, net::ip::address reached_at,
                       ConnectionExecutor connection, std::string label)
    : endpoint_(std::move(endpoint)),
      reached_at_(reached_at),
      label_(std::move(label)),
      mailbox_(std::make_shared<ChannelMailbox>(std::move(connection))) {}

WebRtcLink::~WebRtcLink() {
    if (peer_) peer_->close();
}

std::optional<std::string> WebRtcLink::reply_to(std::string_view message) {
    if (offered_) return std::nullopt;
    auto offer = read_webrtc_offer(message);
    if (!offer) return std::nullopt;
    offered_ = true;
    auto answered = endpoint_->answer_offer(*offer, reached_at_, label_, mailbox_);
    metrics::webrtc_offer(static_cast<bool>(answered));
    if (!answered) {
        log().info("[{}] webrtc offer refused: {:#}", label_, answered.error());
        return webrtc_error_message(fmt::format("{:#}", answered.error()));
    }
    log().info("[{}] webrtc offer answered; candidate {}", label_, answered->candidate);
    peer_ = std::move(answered->peer);
    return webrtc_answer_message(answered->answer_sdp);
}

void WebRtcLink::send_on_channel(std::span<const std::uint8_t> message) {
    if (peer_) peer_->send_on_channel(message);
}

}  // namespace wsbridge
