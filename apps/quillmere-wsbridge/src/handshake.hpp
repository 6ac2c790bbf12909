#pragma once

#include "address.hpp"
#include "error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsbridge {

// The handshake version this bridge speaks.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

// The client's first message: which server it wants to reach.
struct ClientHello {
    std::uint32_t v = 0;
    std::string host;
    std::uint16_t login_port = 0;
    std::optional<std::uint16_t> world_port;  // absent when missing or null

    friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// Reads a ClientHello from the text of the client's first message, as a JSON
// object or as an array [v, host, login_port, world_port?]. Every error message
// ends with " at line {} column {}".
Result<ClientHello> parse_client_hello(std::string_view text);

// The bridge's one reply to the handshake.
struct ServerHello {
    std::uint32_t v = PROTOCOL_VERSION;
    bool is_ok = false;  // the "ok" key; C++ cannot name a field like the factory below
    std::optional<std::string> ip;
    std::optional<std::uint16_t> login_port;
    std::optional<std::uint16_t> world_port;
    std::optional<std::string> error;

    static ServerHello ok(const IpAddress& ip, std::uint16_t login_port, std::uint16_t world_port);
    static ServerHello failure(std::string error);

    // Compact JSON: keys in the order v, ok, ip, login_port, world_port, error,
    // absent fields left out, minimal escaping, no trailing newline.
    std::string to_json() const;
};

}  // namespace wsbridge
