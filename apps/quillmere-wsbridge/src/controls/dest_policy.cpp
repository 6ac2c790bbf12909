#include "controls/dest_policy.hpp"

#include "base/text_syntax.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace wsbridge {

namespace {

using Family = IpAddress::Family;
using Octets4 = std::array<std::uint8_t, 4>;
using Octets16 = std::array<std::uint8_t, 16>;

constexpr auto npos = std::string_view::npos;

// The `private` set: loopback, "this network", RFC 1918, CGNAT, link-local, multicast
// and reserved (with broadcast) for IPv4; unspecified, loopback, unique-local,
// link-local and multicast for IPv6. The IPv4 ranges match as a deny rule does, so
// IPv6 forms that carry one of these IPv4 addresses are private too.
constexpr std::string_view PRIVATE_RANGES[] = {
    "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",  // IPv4
    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",   "240.0.0.0/4",                    //
    "::/128",        "::1/128",        "fc00::/7",      "fe80::/10",   "ff00::/8",        // IPv6
};

// IPv6 forms that carry an IPv4 address for a tunnel or translator to send the
// datagram on to. The IPv4-mapped form is not here: it is the IPv4 address itself.
struct Embedding {
    Octets16 prefix;
    unsigned prefix_length;
    unsigned v4_offset;  // where the IPv4 address starts, in bytes
    std::uint8_t flip;   // XORed into each byte of it
};
constexpr Embedding EMBEDDINGS[] = {
    {{}, 96, 12, 0x00},                                    // IPv4-compatible ::a.b.c.d
    {{0x20, 0x02}, 16, 2, 0x00},                           // 6to4 2002:aabb:ccdd::/48
    {{0x00, 0x64, 0xff, 0x9b}, 96, 12, 0x00},              // NAT64 well-known prefix 64:ff9b::/96
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48, 12, 0x00},  // NAT64 local-use prefix 64:ff9b:1::/48
    {{0x20, 0x01, 0x00, 0x00}, 32, 4, 0x00},               // Teredo 2001::/32: the server
    {{0x20, 0x01, 0x00, 0x00}, 32, 12, 0xff},              // Teredo: the client, stored inverted
};

constexpr Octets16 V4_MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Whether an allow or a deny list is being checked: they read IPv4 rules differently.
enum class Role { allow, deny };

unsigned address_bits(Family family) {
    return family == Family::v4 ? 32 : 128;
}

// ---------------------------------------------------------------------------
// Reading a rule

ErrorChain invalid_address(std::string_view text) {
    return ErrorChain(fmt::format("invalid address '{}'", text));
}

// Decimal digits only: no sign, no leading zero, at most five digits.
std::optional<unsigned> parse_decimal(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Exactly four decimal parts of 0..255: not the shortened ("127.1"), hexadecimal
// ("0x7f.1"), single-number ("2130706433") or octal-looking ("010.0.0.1") forms that
// inet_aton reads, each a different address to a reader that does not.
std::optional<Octets4> parse_dotted_quad(std::string_view text) {
    Octets4 octets{};
    for (std::size_t i = 0; i < octets.size(); ++i) {
        const bool last = i + 1 == octets.size();
        const auto dot = text.find('.');
        if (last != (dot == npos)) return std::nullopt;
        const auto value = parse_decimal(text.substr(0, dot));
        if (!value || *value > 255) return std::nullopt;
        octets[i] = static_cast<std::uint8_t>(*value);
        text.remove_prefix(last ? text.size() : dot + 1);
    }
    return octets;
}

Result<IpAddress> parse_v6(std::string_view text) {
    // A scope id names an interface of this host; a rule about destinations has no use for one.
    if (text.find('%') != npos) return ErrorChain(fmt::format("a scope id is not allowed in a rule: '{}'", text));
    // Checked first so that a NUL byte cannot end the text early for inet_pton.
    if (text.find_first_not_of("0123456789abcdefABCDEF:.") != npos) return invalid_address(text);
    Octets16 octets{};
    if (inet_pton(AF_INET6, std::string(text).c_str(), octets.data()) != 1) return invalid_address(text);
    return IpAddress::v6(octets);
}

Result<IpAddress> parse_rule_address(std::string_view text, bool bracketed) {
    if (text.find(':') != npos) return parse_v6(text);
    if (bracketed) return ErrorChain(fmt::format("brackets are for IPv6 addresses only: '[{}]'", text));
    const auto octets = parse_dotted_quad(text);
    if (!octets) return invalid_address(text);
    return IpAddress::v4(*octets);
}

// No prefix length: a bare address is a range of one.
Result<std::uint8_t> parse_prefix_length(std::optional<std::string_view> text, Family family) {
    const unsigned bits = address_bits(family);
    if (!text) return static_cast<std::uint8_t>(bits);
    const auto value = parse_decimal(*text);
    if (!value) return ErrorChain(fmt::format("invalid prefix length '{}'", *text));
    if (*value > bits) return ErrorChain(fmt::format("prefix length {} is longer than {}", *value, bits));
    return static_cast<std::uint8_t>(*value);
}

Result<std::uint16_t> parse_rule_port(std::string_view text) {
    const auto port = parse_port(text, LeadingZeros::refused);
    if (!port) return ErrorChain(fmt::format("invalid port '{}'", text));
    return *port;
}

// "N" or "N-M", inclusive; no text at all is every port.
Result<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(std::optional<std::string_view> text) {
    if (!text) return std::pair<std::uint16_t, std::uint16_t>{0, 65535};
    const auto dash = text->find('-');
    const auto first = parse_rule_port(text->substr(0, dash));
    if (!first) return first.error();
    if (dash == npos) return std::pair{*first, *first};
    const auto last = parse_rule_port(text->substr(dash + 1));
    if (!last) return last.error();
    if (*first > *last) return ErrorChain(fmt::format("port range {}-{} is empty", *first, *last));
    return std::pair{*first, *last};
}

// A rule's text cut in two: the range (address and optional "/length") and the ports.
struct RuleText {
    std::string_view range;
    std::optional<std::string_view> ports;
    bool bracketed = false;
};

Result<RuleText> split_bracketed(std::string_view text) {
    const auto close = text.find(']');
    if (close == npos) return ErrorChain(fmt::format("missing ']' in '{}'", text));
    const auto range = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return RuleText{range, std::nullopt, true};
    if (rest.front() != ':') return ErrorChain(fmt::format("unexpected '{}' after ']'", rest));
    return RuleText{range, rest.substr(1), true};
}

// "range" or "range:ports" for IPv4, "[range]" or "[range]:ports" for IPv6. Without
// brackets, text with two or more colons is an IPv6 range alone: a port after it
// could not be told from the address's last group.
Result<RuleText> split_rule(std::string_view text) {
    if (text.empty()) return ErrorChain("empty rule");
    if (text.front() == '[') return split_bracketed(text);
    const auto colons = std::count(text.begin(), text.end(), ':');
    if (colons == 0) return RuleText{text, std::nullopt};
    if (colons == 1) return RuleText{text.substr(0, text.find(':')), text.substr(text.find(':') + 1)};
    const auto slash = text.find('/');
    if (slash != npos && text.find(':', slash) != npos) {
        const auto colon = text.rfind(':');
        return ErrorChain(fmt::format("an IPv6 range with ports is written in brackets: '[{}]:{}'",
                                      text.substr(0, colon), text.substr(colon + 1)));
    }
    return RuleText{text, std::nullopt};
}

void clear_host_bits(IpAddress& network, unsigned prefix_length) {
    for (unsigned bit = prefix_length; bit < address_bits(network.family); ++bit)
        network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> bit % 8));
}

// An IPv6 range inside ::ffff:0:0/96 names IPv4 destinations: kept as the IPv4 rule it
// is, it also matches plain IPv4 addresses and, when denying, their tunnelled forms.
DestRule as_v4_when_mapped(DestRule rule) {
    const auto& bytes = rule.network.bytes;
    if (rule.network.family != Family::v6 || rule.prefix_length < 96 ||
        !same_prefix(bytes.data(), V4_MAPPED_PREFIX.data(), 96))
        return rule;
    rule.network = IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
    rule.prefix_length = static_cast<std::uint8_t>(rule.prefix_length - 96);
    return rule;
}

// ---------------------------------------------------------------------------
// Matching an address

// The IPv4 address a destination is, if any: a plain IPv4 address, or the same
// address IPv4-mapped, which a dual-stack socket sends as IPv4.
std::optional<Octets4> direct_v4(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (ip.family == Family::v4) return Octets4{b[0], b[1], b[2], b[3]};
    if (same_prefix(b.data(), V4_MAPPED_PREFIX.data(), 96)) return Octets4{b[12], b[13], b[14], b[15]};
    return std::nullopt;
}

bool in_v4_range(const Octets4& v4, const DestRule& rule) {
    return same_prefix(v4.data(), rule.network.bytes.data(), rule.prefix_length);
}

bool in_range(const IpAddress& ip, const DestRule& rule) {
    if (rule.network.family == Family::v6)
        return ip.family == Family::v6 && same_prefix(ip.bytes.data(), rule.network.bytes.data(), rule.prefix_length);
    const auto v4 = direct_v4(ip);
    return v4 && in_v4_range(*v4, rule);
}

// Whether an IPv6 address carries, for a tunnel or translator to reach, an IPv4
// address inside the rule's IPv4 range.
bool embeds_v4_in_range(const IpAddress& ip, const DestRule& rule) {
    if (ip.family != Family::v6) return false;
    return std::ranges::any_of(EMBEDDINGS, [&](const Embedding& form) {
        if (!same_prefix(ip.bytes.data(), form.prefix.data(), form.prefix_length)) return false;
        Octets4 v4{};
        for (std::size_t i = 0; i < v4.size(); ++i) v4[i] = ip.bytes[form.v4_offset + i] ^ form.flip;
        return in_v4_range(v4, rule);
    });
}

bool covers_address(const DestRule& rule, const IpAddress& ip, Role role);

// Read once from PRIVATE_RANGES, whose texts the tests show to parse.
const std::vector<DestRule>& private_rules() {
    static const std::vector<DestRule> rules = [] {
        std::vector<DestRule> parsed;
        for (auto text : PRIVATE_RANGES) parsed.push_back(parse_dest_rule(text).value());
        return parsed;
    }();
    return rules;
}

bool is_private(const IpAddress& ip) {
    return std::ranges::any_of(private_rules(),
                               [&](const DestRule& rule) { return covers_address(rule, ip, Role::deny); });
}

bool covers_address(const DestRule& rule, const IpAddress& ip, Role role) {
    if (rule.kind == DestRule::Kind::private_set) return is_private(ip);
    if (in_range(ip, rule)) return true;
    // Denying an IPv4 range refuses its hosts however they are reached. Allowing one lets
    // those hosts through only: an address that tunnels to them is another host, the
    // relay or translator, which needs a rule of its own.
    return role == Role::deny && rule.network.family == Family::v4 && embeds_v4_in_range(ip, rule);
}

bool any_rule_matches(const std::vector<DestRule>& rules, const IpAddress& ip, std::uint16_t port, Role role) {
    return std::ranges::any_of(rules, [&](const DestRule& rule) {
        return rule.first_port <= port && port <= rule.last_port && covers_address(rule, ip, role);
    });
}

}  // namespace

std::string DestRule::to_string() const {
    if (kind == Kind::private_set) return "private";
    const auto range = fmt::format("{}/{}", network, unsigned{prefix_length});
    const bool every_port = first_port == 0 && last_port == 65535;
    const auto ports =
        first_port == last_port ? fmt::format("{}", first_port) : fmt::format("{}-{}", first_port, last_port);
    if (every_port) return range;
    if (network.family == Family::v6) return fmt::format("[{}]:{}", range, ports);
    return fmt::format("{}:{}", range, ports);
}

Result<DestRule> parse_dest_rule(std::string_view text) {
    if (text == "private") return DestRule{.kind = DestRule::Kind::private_set, .network = {}};
    if (text.starts_with("private:")) return ErrorChain("'private' covers every port and takes no port range");

    const auto parts = split_rule(text);
    if (!parts) return parts.error();
    const auto slash = parts->range.find('/');
    const auto network = parse_rule_address(parts->range.substr(0, slash), parts->bracketed);
    if (!network) return network.error();
    const auto prefix_text = slash == npos ? std::nullopt : std::optional(parts->range.substr(slash + 1));
    const auto prefix_length = parse_prefix_length(prefix_text, network->family);
    if (!prefix_length) return prefix_length.error();
    const auto ports = parse_port_range(parts->ports);
    if (!ports) return ports.error();

    DestRule rule{
        .network = *network, .prefix_length = *prefix_length, .first_port = ports->first, .last_port = ports->second};
    // Host bits are cleared, not refused: "192.168.1.20/24", a host's address with its
    // netmask, means that host's network.
    clear_host_bits(rule.network, rule.prefix_length);
    return as_v4_when_mapped(rule);
}

DestPolicy::DestPolicy(std::vector<DestRule> allow, std::vector<DestRule> deny)
    : allow_(std::move(allow)), deny_(std::move(deny)) {}

bool DestPolicy::empty() const {
    return allow_.empty() && deny_.empty();
}

bool DestPolicy::allows(const IpAddress& ip, std::uint16_t port) const {
    if (any_rule_matches(deny_, ip, port, Role::deny)) return false;
    return allow_.empty() || any_rule_matches(allow_, ip, port, Role::allow);
}

}  // namespace wsbridge
