#pragma once

#include "base/address.hpp"
#include "wire/handshake.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace wsbridge {

// A one-time WebTransport session token: 128 random bits, shown as 32
// lower-case hex digits.
using SessionToken = std::array<std::uint8_t, 16>;
// The SHA-256 of a certificate's DER, shown as 64 lower-case hex digits.
using CertificateHash = std::array<std::uint8_t, 32>;

// Where and how the client opens its WebTransport session: the port, the
// token its URL's path names, and the hash of a certificate made at start-up
// (none when the bridge shows one a CA signed).
struct WebTransportOffer {
    std::uint16_t port = 0;
    SessionToken token{};
    std::optional<CertificateHash> certificate_hash;
};

// The bridge's one reply to the handshake.
struct ServerHello {
    std::uint32_t v = PROTOCOL_VERSION;
    bool is_ok = false;  // the "ok" key; C++ cannot name a field like the factory below
    std::optional<std::string> ip;
    std::optional<std::uint16_t> login_port;
    std::optional<std::uint16_t> world_port;
    std::optional<std::string> error;
    // With --webrtc only: the client may offer a WebRTC data channel.
    bool offers_webrtc = false;
    // With --webtransport only: the client may open a WebTransport session.
    std::optional<WebTransportOffer> webtransport;

    static ServerHello ok(const IpAddress& ip, std::uint16_t login_port, std::uint16_t world_port);
    static ServerHello failure(std::string error);

    // Compact JSON: keys in the order v, ok, ip, login_port, world_port, error,
    // "webrtc":true when offered, then the "webtransport" object (port, token,
    // certificateHash) when offered; absent fields left out, minimal escaping,
    // no trailing newline.
    std::string to_json() const;
};

}  // namespace wsbridge
