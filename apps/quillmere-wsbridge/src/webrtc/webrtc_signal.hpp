#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The text messages a client and the bridge exchange on the WebSocket to set
// up a WebRTC peer connection beside it: the client's offer, and the bridge's
// answer or refusal.
namespace wsbridge {

// The longest signalling message read: an offer at its cap, every character
// of it escaped.
inline constexpr std::size_t MAX_SIGNAL_MESSAGE_BYTES = 2 * 16 * 1024 + 64;

// The SDP of `{"webrtc":{"offer":"<SDP>"}}`, exactly that shape and nothing
// else; none for any other text, which stays a protocol error.
std::optional<std::string> read_webrtc_offer(std::string_view message);

// `{"webrtc":{"answer":"<SDP>"}}`.
std::string webrtc_answer_message(std::string_view sdp);

// `{"webrtc":{"error":"<why>"}}`: the offer is refused, the WebSocket path
// goes on.
std::string webrtc_error_message(std::string_view why);

}  // namespace wsbridge
