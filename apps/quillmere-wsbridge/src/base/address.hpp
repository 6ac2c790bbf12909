#pragma once

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsbridge {

// An IPv4 or IPv6 address, kept apart from the socket library so the pure
// modules (config, handshake) need no networking headers.
struct IpAddress {
    enum class Family : std::uint8_t { v4, v6 };

    Family family = Family::v4;
    std::array<std::uint8_t, 16> bytes{};  // v4 uses the first 4
    std::uint32_t scope_id = 0;            // v6 only

    static IpAddress v4(std::array<std::uint8_t, 4> octets);
    static IpAddress v6(const std::array<std::uint8_t, 16>& octets, std::uint32_t scope_id = 0);

    // Dotted quad, or the RFC 5952 form ("2001:db8::1", "::ffff:192.0.2.7"),
    // without the scope id.
    std::string to_string() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;

    // "192.0.2.7:51000", "[2001:db8::5]:51000", "[fe80::1%2]:51000".
    std::string to_string() const;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Whether the first `length` bits of two addresses' bytes agree: the test of
// an address against a network, for the destination rules and the trusted
// proxies alike.
bool same_prefix(const std::uint8_t* address, const std::uint8_t* network, unsigned length);

// Parses a socket-address literal: "a.b.c.d:port" or "[v6(%scope)?]:port",
// nothing before or after. Host names are not accepted.
Result<SocketAddress> parse_socket_address(std::string_view text);

// Parses an address literal: "a.b.c.d" or an IPv6 address without brackets
// or scope. Host names are not accepted.
Result<IpAddress> parse_ip_address(std::string_view text);

}  // namespace wsbridge

template <>
struct fmt::formatter<wsbridge::IpAddress> : fmt::formatter<std::string_view> {
    auto format(const wsbridge::IpAddress& ip, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ip.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<wsbridge::SocketAddress> : fmt::formatter<std::string_view> {
    auto format(const wsbridge::SocketAddress& address, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
    }
};
