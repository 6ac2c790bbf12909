#pragma once

// The one adapter between Asio's addresses and endpoints and the project's own
// IpAddress / SocketAddress, which the pure modules use; and the text forms of
// Asio's types in log lines.

#include "base/address.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include <string>

namespace wsbridge {

IpAddress to_ip_address(const boost::asio::ip::address& address);
boost::asio::ip::address to_asio_address(const IpAddress& address);
boost::asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address);
SocketAddress to_socket_address(const boost::asio::ip::udp::endpoint& endpoint);

// "192.0.2.7:51000", "[2001:db8::5]:51000", "[fe80::1%2]:51000": the connection label.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// Addresses are equal only within one family and byte for byte: an IPv4
// address never equals its IPv4-mapped IPv6 form.
bool same_ip(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

}  // namespace wsbridge

// Asio's types format lazily, so a disabled trace line costs no string building.
template <>
struct fmt::formatter<boost::asio::ip::address> : fmt::formatter<std::string_view> {
    auto format(const boost::asio::ip::address& address, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(wsbridge::to_ip_address(address).to_string(), ctx);
    }
};

template <>
struct fmt::formatter<boost::asio::ip::udp::endpoint> : fmt::formatter<std::string_view> {
    auto format(const boost::asio::ip::udp::endpoint& endpoint, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(wsbridge::endpoint_text(endpoint), ctx);
    }
};

template <>
struct fmt::formatter<boost::asio::ip::tcp::endpoint> : fmt::formatter<std::string_view> {
    auto format(const boost::asio::ip::tcp::endpoint& endpoint, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(wsbridge::endpoint_text(endpoint), ctx);
    }
};
