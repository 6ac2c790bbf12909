#pragma once

#include "base/address.hpp"
#include "wire/handshake.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace wsbridge {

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

    static ServerHello ok(const IpAddress& ip, std::uint16_t login_port, std::uint16_t world_port);
    static ServerHello failure(std::string error);

    // Compact JSON: keys in the order v, ok, ip, login_port, world_port, error,
    // and "webrtc":true when offered; absent fields left out, minimal escaping,
    // no trailing newline.
    std::string to_json() const;
};

}  // namespace wsbridge
