// Parses arbitrary text as a --allow-dest / --deny-dest rule and checks, beyond the
// sanitizers: every error has a message; a parsed rule writes back to text that parses
// to the same rule; and policies holding it, asked about a set of addresses and ports,
// agree with the rule's own bounds: its network at its first and last port matches, the
// ports just outside and the address just outside its prefix do not, and whatever the
// rule allows it also denies (a deny rule reaches at least as far as an allow rule).
#include "controls/dest_policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using wsbridge::DestPolicy;
using wsbridge::DestRule;
using wsbridge::IpAddress;

namespace {

[[noreturn]] void fail(std::string_view what, const std::string& detail) {
    std::fprintf(stderr, "dest_rule_fuzz: %.*s: %s\n", static_cast<int>(what.size()), what.data(), detail.c_str());
    std::abort();
}

IpAddress v6(std::initializer_list<std::uint8_t> prefix, std::initializer_list<std::uint8_t> suffix = {}) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(prefix.begin(), prefix.end(), bytes.begin());
    std::copy(suffix.begin(), suffix.end(), bytes.end() - suffix.size());
    return IpAddress::v6(bytes);
}

// Plain addresses and the IPv6 forms that carry an IPv4 address.
std::vector<IpAddress> sample_addresses() {
    return {
        IpAddress::v4({127, 0, 0, 1}),
        IpAddress::v4({10, 1, 2, 3}),
        IpAddress::v4({203, 0, 113, 9}),
        IpAddress::v4({255, 255, 255, 255}),
        v6({}),
        v6({}, {1}),
        v6({}, {0, 0, 0xff, 0xff, 10, 1, 2, 3}),                        // IPv4-mapped
        v6({}, {10, 1, 2, 3}),                                          // IPv4-compatible
        v6({0x20, 0x02, 10, 1, 2, 3}),                                  // 6to4
        v6({0x00, 0x64, 0xff, 0x9b}, {10, 1, 2, 3}),                    // NAT64
        v6({0x00, 0x64, 0xff, 0x9b, 0, 1}, {10, 1, 2, 3}),              // NAT64 local use
        v6({0x20, 0x01, 0, 0, 10, 1, 2, 3}, {0xf5, 0xfe, 0xfd, 0xfc}),  // Teredo
        v6({0x20, 0x01, 0x0d, 0xb8}, {1}),
        v6({0xfe, 0x80}, {1}),
    };
}

// The rule's network with one bit flipped: the last bit of the prefix (just outside the
// range) or the first bit after it (still inside).
IpAddress flip_bit(IpAddress ip, unsigned bit) {
    ip.bytes[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> bit % 8);
    return ip;
}

void check_round_trip(const DestRule& rule) {
    const auto text = rule.to_string();
    const auto again = wsbridge::parse_dest_rule(text);
    if (!again) fail("written rule does not parse", text);
    if (!(*again == rule)) fail("written rule parses to another rule", text + " -> " + again->to_string());
}

void check_bounds(const DestRule& rule, const DestPolicy& allow) {
    const auto text = rule.to_string();
    if (!allow.allows(rule.network, rule.first_port) || !allow.allows(rule.network, rule.last_port))
        fail("the rule's own network is not matched", text);
    if (rule.first_port > 0 && allow.allows(rule.network, rule.first_port - 1)) fail("port below range matched", text);
    if (rule.last_port < 65535 && allow.allows(rule.network, rule.last_port + 1))
        fail("port above range matched", text);

    const unsigned bits = rule.network.family == IpAddress::Family::v4 ? 32 : 128;
    if (rule.prefix_length > 0 && allow.allows(flip_bit(rule.network, rule.prefix_length - 1u), rule.first_port))
        fail("address outside the prefix matched", text);
    if (rule.prefix_length < bits && !allow.allows(flip_bit(rule.network, rule.prefix_length), rule.first_port))
        fail("address inside the prefix not matched", text);
}

void check_policies(const DestRule& rule) {
    const DestPolicy none;
    const DestPolicy allow({rule}, {});
    const DestPolicy deny({}, {rule});
    if (allow.empty() || deny.empty() || !none.empty()) fail("empty() is wrong", rule.to_string());
    if (rule.kind == DestRule::Kind::range) check_bounds(rule, allow);

    for (const auto& ip : sample_addresses()) {
        for (std::uint16_t port : {std::uint16_t{0}, rule.first_port, rule.last_port, std::uint16_t{65535}}) {
            if (!none.allows(ip, port)) fail("a policy without rules refused", ip.to_string());
            if (allow.allows(ip, port) && deny.allows(ip, port))
                fail("allowed by the rule but not denied by it", rule.to_string() + " " + ip.to_string());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto rule = wsbridge::parse_dest_rule(text);
    if (!rule) {
        if (rule.error().message().empty()) fail("error without a message", std::string(text));
        return 0;
    }
    check_round_trip(*rule);
    check_policies(*rule);
    return 0;
}
