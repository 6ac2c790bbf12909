/*
 * Converts addresses and endpoints between Asio's types and the project's own, and builds the log
 * text through the same conversion.
 */
#include "io/net_address.hpp"

namespace wsbridge {

namespace ip = boost::asio::ip;

namespace {

template <class Endpoint>
SocketAddress socket_address_of(const Endpoint& endpoint) {
    return SocketAddress{to_ip_address(endpoint.address()), endpoint.port()};
}

}  // namespace

SocketAddress to_socket_address(const ip::udp::endpoint& endpoint) { return socket_address_of(endpoint); }

IpAddress to_ip_address(const ip::address& address) {
    if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
    auto v6 = address.to_v6();
    // The scope id goes along, so fe80::1%2 keeps its 2 here and on the way back.
    return IpAddress::v6(v6.to_bytes(), static_cast<std::uint32_t>(v6.scope_id()));
}

ip::address to_asio_address(const IpAddress& address) {
    // An IPv4 address occupies only the first four bytes.
    if (address.family == IpAddress::Family::v4)
        return ip::address_v4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
    return ip::address_v6(address.bytes, address.scope_id);
}

ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address) {
    return {to_asio_address(address.ip), address.port};
}

std::string endpoint_text(const ip::tcp::endpoint& endpoint) { return socket_address_of(endpoint).to_string(); }
std::string endpoint_text(const ip::udp::endpoint& endpoint) { return socket_address_of(endpoint).to_string(); }

bool same_ip(const ip::address& a, const ip::address& b) {
    // Families are compared first, since to_v4() and to_v6() throw on an address of the other
    // family.
    if (a.is_v4() != b.is_v4()) return false;
    // Comparing IPv6 bytes leaves the scope id out: fe80::1%2 and fe80::1%3 count as the same.
    return a.is_v4() ? a.to_v4() == b.to_v4() : a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

}  // namespace wsbridge
