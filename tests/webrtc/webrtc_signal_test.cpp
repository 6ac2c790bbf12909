/*
 * Checks the JSON text messages that carry an offer one way and an answer or error the other.
 * Reading yields the SDP only for an object with the single key webrtc, holding the single key
 * offer with a string; other text gives no value.
 */
#include "webrtc/webrtc_signal.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

namespace wsbridge {
namespace {

TEST(ReadWebRtcOffer, TakesExactlyTheOfferMessage) {
    EXPECT_EQ(read_webrtc_offer(R"({"webrtc":{"offer":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}})"),
              "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n");
    // Whitespace is allowed, and an empty offer counts as an offer: the result holds an empty
    // string, which differs from no value.
    EXPECT_EQ(read_webrtc_offer(R"( { "webrtc" : { "offer" : "" } } )"), "");
}

TEST(ReadWebRtcOffer, AnyOtherTextIsNotSignalling) {
    for (const std::string text : {
             "",
             "hello",
             R"({"webrtc":{"offer":"v=0")",                  // cut short
             R"({"webrtc":{"offer":1}})",                     // not a string
             R"({"webrtc":{"answer":"v=0"}})",                // the bridge's side
             R"({"webrtc":{"offer":"v=0","extra":true}})",    // more than the offer
             R"({"webrtc":{"offer":"v=0"},"v":1})",           // more than webrtc
             R"({"webrtc":"v=0"})",                           // not an object
             R"(["webrtc",{"offer":"v=0"}])",                 // not an object
             R"({"webrtc":{"offer":"v=0"}} {})",              // trailing text
             R"({"v":1,"host":"127.0.0.1","login_port":1})",  // a second handshake
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_webrtc_offer(text));
    }
}

TEST(ReadWebRtcOffer, RefusesMessagesPastTheCap) {
    // The SDP alone fills the cap and the JSON around it goes past. The shape is valid, so only
    // the length can cause the refusal.
    const std::string sdp(MAX_SIGNAL_MESSAGE_BYTES, 'a');
    EXPECT_FALSE(read_webrtc_offer(R"({"webrtc":{"offer":")" + sdp + R"("}})"));
}

TEST(WebRtcMessages, AreJsonThatCarryTheTextUnchanged) {
    // Quotes, a backslash and a control byte must be escaped in JSON, so parsing the message back
    // shows whether they survive.
    const std::string sdp = "v=0\r\na=fingerprint:sha-256 AB:CD\r\na=\"quoted\"\\\x01\r\n";
    EXPECT_EQ(boost::json::parse(webrtc_answer_message(sdp)).at("webrtc").at("answer").as_string(), sdp);
    EXPECT_EQ(webrtc_error_message("read the offer: no m=application"),
              R"({"webrtc":{"error":"read the offer: no m=application"}})");
}

}  // namespace
}  // namespace wsbridge
