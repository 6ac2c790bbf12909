#pragma once

// What the WebRTC tests play the browser with: its offer, a connectivity
// check as it sends one, and a look into the bridge's answer.

#include "base/json_escape.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/stun.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge {

// The browser's ufrag in browser_offer().
inline constexpr std::string_view BROWSER_UFRAG = "EsAw";

// A data-channel-only offer as Chromium writes it, announcing `fingerprint`.
inline std::string browser_offer(const CertificateFingerprint& fingerprint) {
    return "v=0\r\no=- 4215775240449105457 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:EsAw\r\na=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y\r\n"
           "a=fingerprint:sha-256 " +
           format_fingerprint(fingerprint) + "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
}

// The client's signalling message carrying `sdp` as its offer.
inline std::string offer_message(std::string_view sdp) {
    std::string message = R"({"webrtc":{"offer":)";
    append_quoted(message, sdp);
    return message + "}}";
}

// The value of the first `a=name:` line of `sdp`; empty when there is none.
inline std::string sdp_attribute(const std::string& sdp, std::string_view name) {
    const auto key = "a=" + std::string(name) + ":";
    const auto at = sdp.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return sdp.substr(from, sdp.find("\r\n", from) - from);
}

// A connectivity check as the browser sends it, signed with `pwd`.
inline std::vector<std::uint8_t> connectivity_check(std::string_view username, std::string_view pwd,
                                                    bool nominate = true) {
    using Bytes = std::vector<std::uint8_t>;
    const stun::TransactionId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    stun::MessageBuilder builder(stun::BINDING_REQUEST, id);
    builder.add(stun::USERNAME, username).add(stun::ICE_CONTROLLING, Bytes(8, 1));
    if (nominate) builder.add(stun::USE_CANDIDATE, Bytes{});
    auto bytes = builder.add(stun::PRIORITY, Bytes{0x6e, 0x7f, 0x1e, 0xff}).add_integrity(pwd).add_fingerprint().finish();
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : Bytes{};
}

}  // namespace wsbridge
