#pragma once

#include "base/address.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge {

// One --allow-dest / --deny-dest rule: an address range (or the built-in set `private`) and a port range.
struct DestRule {
    enum class Kind : std::uint8_t { range, private_set };

    Kind kind = Kind::range;
    IpAddress network;               // range only: host bits below the prefix are zero, no scope id
    std::uint8_t prefix_length = 0;  // range only: 0..32 for IPv4, 0..128 for IPv6
    std::uint16_t first_port = 0;    // inclusive; `private` always covers every port
    std::uint16_t last_port = 65535;

    // The rule in the form parse_dest_rule reads back: "private", "10.0.0.0/8:9000-9100",
    // "192.0.2.7/32:27015", "[2001:db8::/32]:27015"; every port is written as no port.
    std::string to_string() const;

    friend bool operator==(const DestRule&, const DestRule&) = default;
};

// Parses a rule: a CIDR, IPv4 or IPv6, with an optional port or port range:
//   "10.1.0.0/16", "10.1.0.0/16:9000-9100", "192.0.2.7" (a bare address = /32 or /128),
//   "192.0.2.7:27015", "2001:db8::/32", "[2001:db8::/32]:27015", "[2001:db8::1]:1-1024",
//   or the word "private" (all ports).
// IPv4 is four decimal parts without leading zeros; host bits below the prefix are
// cleared ("10.1.2.3/8" is 10.0.0.0/8); an IPv6 range inside ::ffff:0:0/96 becomes the
// IPv4 rule it names. Errors carry a plain cause; the caller adds which option it was.
Result<DestRule> parse_dest_rule(std::string_view text);

// Which destinations a connection may send datagrams to.
//
// An address matches a rule when it is inside the rule's range and the port inside its
// port range. An IPv4 rule also matches the same address IPv4-mapped (::ffff:a.b.c.d);
// a deny rule written as IPv4 further matches every IPv6 form that carries a matching
// IPv4 address to a tunnel or translator (IPv4-compatible, 6to4, NAT64, Teredo). IPv6
// rules match IPv6 addresses only. `private` is a fixed set: see dest_policy.cpp.
class DestPolicy {
public:
    DestPolicy() = default;  // no rules: every destination allowed
    DestPolicy(std::vector<DestRule> allow, std::vector<DestRule> deny);

    bool empty() const;  // true when no rule at all was given

    // Deny wins over allow; when any allow rule is given, a destination must match one.
    // The scope id of a link-local address plays no part.
    bool allows(const IpAddress& ip, std::uint16_t port) const;

private:
    std::vector<DestRule> allow_;
    std::vector<DestRule> deny_;
};

}  // namespace wsbridge

template <>
struct fmt::formatter<wsbridge::DestRule> : fmt::formatter<std::string_view> {
    auto format(const wsbridge::DestRule& rule, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(rule.to_string(), ctx);
    }
};
