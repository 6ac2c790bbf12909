/*
 * Turns the client's JSON offer into plain SDP text and wraps the bridge's answer or refusal as
 * JSON. Reading checks the length, parses, then descends two levels, while both replies go through
 * one builder.
 */
#include "webrtc/webrtc_signal.hpp"

#include "base/json_escape.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace wsbridge {

namespace {

// The object's only member, when it has exactly one and it is called `key`.
const boost::json::value* only_member(const boost::json::value& value, std::string_view key) {
    const auto* object = value.if_object();
    if (object == nullptr || object->size() != 1) return nullptr;
    // Null also when the single member has another name, so callers test one pointer for every
    // mismatch.
    return object->if_contains(key);
}

std::string webrtc_message(std::string_view key, std::string_view text) {
    std::string message;
    // The fixed text is 12 + 2 + 2 bytes and the value's quotes add 2, so 20 covers it.
    message.reserve(escaped_size(text) + key.size() + 20);
    message += R"({"webrtc":{")";
    // Goes in unescaped, so `key` must need no JSON escaping.
    message += key;
    message += R"(":)";
    append_quoted(message, text);
    message += "}}";
    return message;
}

}  // namespace

std::optional<std::string> read_webrtc_offer(std::string_view message) {
    // Comes before parsing so an oversized message builds no document; exactly 32832 bytes still
    // passes.
    if (message.size() > MAX_SIGNAL_MESSAGE_BYTES) return std::nullopt;
    boost::system::error_code ec;
    const auto document = boost::json::parse(message, ec);
    if (ec) return std::nullopt;
    const auto* webrtc = only_member(document, "webrtc");
    if (webrtc == nullptr) return std::nullopt;
    const auto* offer = only_member(*webrtc, "offer");
    if (offer == nullptr || !offer->is_string()) return std::nullopt;
    // Copied because `offer` points into `document`, which dies on return.
    return std::string(offer->get_string());
}

std::string webrtc_answer_message(std::string_view sdp) { return webrtc_message("answer", sdp); }

std::string webrtc_error_message(std::string_view why) { return webrtc_message("error", why); }

}  // namespace wsbridge
