#pragma once

// Who the real client is when connections arrive through a trusted proxy: the
// ranges given with --trust-proxy, the PROXY protocol header a proxy sends
// first on a connection, and the forwarding headers of the upgrade request.

#include "base/address.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace wsbridge {

// One --trust-proxy range. Host bits below the prefix are zero; a range written
// inside ::ffff:0:0/96 is kept as the IPv4 range it names.
struct Cidr {
    IpAddress network;
    std::uint8_t prefix_length = 0;  // 0..32 for IPv4, 0..128 for IPv6

    // Within one family only; the scope id of the address plays no part.
    bool contains(const IpAddress& ip) const;

    friend bool operator==(const Cidr&, const Cidr&) = default;
};

// Parses "10.0.0.0/8", "2001:db8::/32" or a bare address (a range of one).
// Ports, brackets, scope ids and `private` are refused. Errors carry a plain
// cause; the caller adds which option it was.
Result<Cidr> parse_cidr(std::string_view text);

// The proxies whose word about the client is taken.
class TrustedProxies {
public:
    TrustedProxies() = default;  // nobody trusted
    explicit TrustedProxies(std::vector<Cidr> ranges);

    bool empty() const;

    // An IPv4-mapped IPv6 peer (as a dual-stack listener reports an IPv4
    // client) counts as its IPv4 address, and only as that.
    bool trusts(const IpAddress& peer) const;

private:
    std::vector<Cidr> ranges_;
};

// A PROXY protocol header (HAProxy's published format), version 1 or 2.
struct ProxyHeader {
    std::size_t length = 0;               // bytes the header takes; the WebSocket data starts after them
    std::optional<SocketAddress> source;  // nullopt for v1 UNKNOWN, v2 LOCAL and v2 UNSPEC: use the TCP peer

    friend bool operator==(const ProxyHeader&, const ProxyHeader&) = default;
};

// Not yet decided: call again once `at_least` bytes in total have arrived. Never
// more than the header being read can take, so waiting for them cannot stall a
// sender that sent a whole header and waits for a reply.
struct NeedMoreBytes {
    std::size_t at_least = 0;

    friend bool operator==(const NeedMoreBytes&, const NeedMoreBytes&) = default;
};

constexpr std::size_t PROXY_V1_MAX_BYTES = 107;
constexpr std::size_t PROXY_V2_MAX_BYTES = 16 + 65535;

// Parses a header from the bytes received so far, which start at the
// connection's first byte. Reads nothing past them.
//   v1: "PROXY TCP4|TCP6 <source> <destination> <source port> <destination port>\r\n"
//       or "PROXY UNKNOWN...\r\n", at most 107 bytes; single spaces, decimal ports
//       without leading zeros, addresses of the stated family.
//   v2: signature, version 2, command LOCAL or PROXY; with PROXY, TCP over IPv4 or
//       IPv6, or UNSPEC (no source). TLVs after the addresses are skipped, but must
//       fit the stated length exactly.
// Errors carry a plain cause and quote none of the received bytes.
std::variant<ProxyHeader, NeedMoreBytes, ErrorChain> parse_proxy_header(std::span<const std::uint8_t> received);

// The client's address from the upgrade request's forwarding headers, each given
// as its field lines in order: X-Forwarded-For when it has any entry, else the
// for= parameters of Forwarded (RFC 7239).
//
// The chain is the header's entries left to right, then the peer. Walking from
// the right, trusted addresses are skipped and the first untrusted one is the
// client; when all are trusted, the leftmost is. An entry that is not an address
// ("unknown", an obfuscated "_name", a for= missing from an element, anything
// unreadable) stops the walk: the client is then the entry right of it, the last
// one a trusted proxy vouched for, or the peer itself.
//
// Returns nullopt when the peer is not trusted or neither header has an entry.
// Addresses are returned as written: an IPv4-mapped entry stays IPv6.
std::optional<IpAddress> forwarded_client(const IpAddress& peer, const TrustedProxies& trusted,
                                          std::span<const std::string_view> x_forwarded_for,
                                          std::span<const std::string_view> forwarded);

}  // namespace wsbridge

template <>
struct fmt::formatter<wsbridge::Cidr> : fmt::formatter<std::string_view> {
    auto format(const wsbridge::Cidr& range, format_context& ctx) const {
        const auto text = fmt::format("{}/{}", range.network, unsigned{range.prefix_length});
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
