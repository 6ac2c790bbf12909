#include "controls/client_address.hpp"

#include "base/text_syntax.hpp"
#include "controls/dest_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace wsbridge {

namespace {

using Family = IpAddress::Family;
using Bytes = std::span<const std::uint8_t>;

constexpr auto npos = std::string_view::npos;

constexpr std::array<std::uint8_t, 12> V4_MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

unsigned address_bits(Family family) {
    return family == Family::v4 ? 32 : 128;
}

IpAddress without_v4_mapping(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (ip.family != Family::v6 || !same_prefix(b.data(), V4_MAPPED_PREFIX.data(), 96)) return ip;
    return IpAddress::v4({b[12], b[13], b[14], b[15]});
}

// Strict address text: inet_pton takes exactly four decimal parts without leading
// zeros for IPv4, and no scope id for IPv6. The character check comes first so that
// a NUL byte cannot end the text early.
std::optional<IpAddress> parse_ip(std::string_view text, Family family) {
    const std::string_view allowed = family == Family::v4 ? "0123456789." : "0123456789abcdefABCDEF:.";
    if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find_first_not_of(allowed) != npos) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    const int af = family == Family::v4 ? AF_INET : AF_INET6;
    if (inet_pton(af, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
    if (family == Family::v4) return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    return IpAddress::v6(bytes);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---------------------------------------------------------------------------
// Trusted ranges

// parse_dest_rule reads these ranges and more that mean nothing for a proxy: a proxy
// is trusted whatever its source port, `private` would let any host on the local
// networks name the client, and a scope id names an interface of this host.
std::optional<ErrorChain> refuse_forms_of_dest_rules(std::string_view text) {
    if (text.empty()) return ErrorChain("empty address range");
    if (text == "private" || text.starts_with("private:"))
        return ErrorChain("'private' is not accepted here: name the proxies' address ranges");
    if (text.find_first_of("[]") != npos)
        return ErrorChain(fmt::format("brackets are not accepted: '{}' (an IPv6 range is written bare)", text));
    const auto colons = std::ranges::count(text, ':');
    const auto slash = text.find('/');
    if (colons == 1 || (slash != npos && text.find(':', slash) != npos))
        return ErrorChain(fmt::format("a port is not accepted: '{}'", text));
    if (text.find('%') != npos) return ErrorChain(fmt::format("a scope id is not accepted: '{}'", text));
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// PROXY protocol

using ParseResult = std::variant<ProxyHeader, NeedMoreBytes, ErrorChain>;

constexpr std::string_view V1_SIGNATURE = "PROXY ";
constexpr std::size_t V1_SHORTEST = 15;  // "PROXY UNKNOWN\r\n"

constexpr std::array<std::uint8_t, 12> V2_SIGNATURE = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                                       0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr std::size_t V2_FIXED_PART = 16;  // signature, version and command, family, length
constexpr std::uint8_t V2_LOCAL = 0x0, V2_PROXY = 0x1;

// Whether the bytes so far agree with the signature, as far as both go.
bool starts_like(Bytes received, Bytes signature) {
    const auto n = std::min(received.size(), signature.size());
    return std::equal(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(n), signature.begin());
}

Bytes as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view family_name(Family family) {
    return family == Family::v4 ? "IPv4" : "IPv6";
}

// The four fields after TCP4 or TCP6: source, destination, source port, destination port.
Result<SocketAddress> parse_v1_addresses(std::string_view fields_text, Family family) {
    const auto fields = split(fields_text, ' ');
    if (std::ranges::any_of(fields, [](std::string_view field) { return field.empty(); }))
        return ErrorChain("PROXY v1 header has extra spaces");
    if (fields.size() != 4)
        return ErrorChain(fmt::format("PROXY v1 header has {} fields after the protocol, not 4", fields.size()));

    const auto source = parse_ip(fields[0], family);
    if (!source) return ErrorChain(fmt::format("PROXY v1 source address is not an {} address", family_name(family)));
    if (!parse_ip(fields[1], family))
        return ErrorChain(fmt::format("PROXY v1 destination address is not an {} address", family_name(family)));
    // The PROXY v1 header writes its ports without leading zeros.
    const auto source_port = parse_port(fields[2], LeadingZeros::refused);
    if (!source_port) return ErrorChain("PROXY v1 source port is not a number from 0 to 65535 without leading zeros");
    if (!parse_port(fields[3], LeadingZeros::refused))
        return ErrorChain("PROXY v1 destination port is not a number from 0 to 65535 without leading zeros");
    return SocketAddress{*source, *source_port};
}

// The line between "PROXY " and CRLF.
Result<std::optional<SocketAddress>> parse_v1_line(std::string_view line) {
    const auto space = line.find(' ');
    const auto protocol = line.substr(0, space);
    // The sender could not tell the addresses: the rest of the line is ignored
    // and the peer speaks for itself.
    if (protocol == "UNKNOWN") return std::optional<SocketAddress>();
    if (protocol.empty() && space != npos) return ErrorChain("PROXY v1 header has extra spaces");
    if (protocol != "TCP4" && protocol != "TCP6") return ErrorChain("PROXY v1 header names an unknown protocol");
    if (space == npos) return ErrorChain("PROXY v1 header has no addresses after the protocol");
    auto source = parse_v1_addresses(line.substr(space + 1), protocol == "TCP4" ? Family::v4 : Family::v6);
    if (!source) return source.error();
    return std::optional(*source);
}

ParseResult parse_v1(Bytes received) {
    const auto seen = std::min(received.size(), PROXY_V1_MAX_BYTES);
    const std::string_view text(reinterpret_cast<const char*>(received.data()), seen);
    const auto line_feed = text.find('\n');
    if (line_feed == npos) {
        if (received.size() >= PROXY_V1_MAX_BYTES) return ErrorChain("PROXY v1 header longer than 107 bytes");
        return NeedMoreBytes{std::max(received.size() + 1, V1_SHORTEST)};
    }
    // The signature holds no line feed, so one found lies after it.
    if (text[line_feed - 1] != '\r') return ErrorChain("PROXY v1 header ends in a line feed without a carriage return");
    const auto line = text.substr(V1_SIGNATURE.size(), line_feed - 1 - V1_SIGNATURE.size());
    auto source = parse_v1_line(line);
    if (!source) return source.error();
    return ProxyHeader{line_feed + 1, *source};
}

// What a PROXY command's address block holds, named by the family-and-protocol byte.
struct V2Addresses {
    std::optional<Family> family;  // nullopt: UNSPEC, no address to read
    std::size_t length = 0;        // both addresses and both ports
};

Result<V2Addresses> v2_addresses(std::uint8_t family_and_protocol) {
    switch (family_and_protocol) {
        case 0x00:
            return V2Addresses{};
        case 0x11:
            return V2Addresses{Family::v4, 2 * 4 + 2 * 2};
        case 0x21:
            return V2Addresses{Family::v6, 2 * 16 + 2 * 2};
        default:
            break;
    }
    // Refused rather than read as UNSPEC (either is allowed), because a proxy that
    // says its client spoke UDP or came over a UNIX socket is describing some other
    // connection than this TCP one, or is misconfigured. Taking the proxy's own
    // address instead would pool all such clients under it, for the caps and the
    // rate limits alike.
    constexpr std::pair<std::uint8_t, std::string_view> OTHER_KNOWN[] = {
        {0x12, "UDP over IPv4"}, {0x22, "UDP over IPv6"}, {0x31, "UNIX stream"}, {0x32, "UNIX datagram"}};
    for (const auto& [value, name] : OTHER_KNOWN)
        if (value == family_and_protocol)
            return ErrorChain(fmt::format("PROXY v2 header is for a {} connection; only TCP is accepted", name));
    return ErrorChain(
        fmt::format("PROXY v2 header has an unknown address family and protocol 0x{:02x}", family_and_protocol));
}

// The TLVs after the addresses, skipped, must fill the rest of the stated length exactly.
bool tlvs_fill(Bytes rest) {
    while (!rest.empty()) {
        if (rest.size() < 3) return false;
        const std::size_t value_length = read_be16(rest, 1);
        if (rest.size() < 3 + value_length) return false;
        rest = rest.subspan(3 + value_length);
    }
    return true;
}

// Source address, destination address, source port, destination port.
SocketAddress read_v2_source(Bytes block, Family family) {
    if (family == Family::v4)
        return SocketAddress{IpAddress::v4({block[0], block[1], block[2], block[3]}), read_be16(block, 8)};
    std::array<std::uint8_t, 16> source{};
    std::copy_n(block.begin(), 16, source.begin());
    return SocketAddress{IpAddress::v6(source), read_be16(block, 32)};
}

ParseResult parse_v2(Bytes received) {
    if (received.size() < V2_FIXED_PART) return NeedMoreBytes{V2_FIXED_PART};
    const unsigned version = received[12] >> 4, command = received[12] & 0x0fu;
    const std::size_t block_length = read_be16(received, 14);
    const std::size_t total = V2_FIXED_PART + block_length;
    if (version != 2) return ErrorChain(fmt::format("PROXY binary header has version {}; only 2 is read", version));
    if (command != V2_LOCAL && command != V2_PROXY)
        return ErrorChain(fmt::format("PROXY v2 header has an unknown command {}", command));

    // The proxy's own connection, a health check: the whole address block is
    // skipped, family included, and the peer speaks for itself.
    if (command == V2_LOCAL) {
        if (received.size() < total) return NeedMoreBytes{total};
        return ProxyHeader{total, std::nullopt};
    }
    const auto addresses = v2_addresses(received[13]);
    if (!addresses) return addresses.error();
    if (block_length < addresses->length)
        return ErrorChain(
            fmt::format("PROXY v2 header states {} bytes for addresses that take {}", block_length, addresses->length));
    if (received.size() < total) return NeedMoreBytes{total};

    if (!addresses->family) return ProxyHeader{total, std::nullopt};
    const auto block = received.subspan(V2_FIXED_PART, block_length);
    if (!tlvs_fill(block.subspan(addresses->length)))
        return ErrorChain("PROXY v2 header has a TLV running past its stated length");
    return ProxyHeader{total, read_v2_source(block, *addresses->family)};
}

// ---------------------------------------------------------------------------
// Forwarding headers

// One entry of a forwarding header: an address, or nullopt for one that is not.
using Hop = std::optional<IpAddress>;

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
    return text;
}

// ":4711" (leading zeros allowed, as RFC 7239 has it), an obfuscated port ":_abc", or nothing.
bool is_port_suffix(std::string_view text) {
    if (text.empty()) return true;
    if (text.front() != ':') return false;
    text.remove_prefix(1);
    if (text.starts_with('_'))
        return text.size() > 1 && std::ranges::all_of(text.substr(1), [](char c) {
                   return is_alnum(c) || c == '.' || c == '_' || c == '-';
               });
    return parse_port(text).has_value();
}

enum class BareV6 { allowed, refused };

// "192.0.2.60", "192.0.2.60:4711", "[2001:db8::1]", "[2001:db8::1]:4711" and, where
// the header allows it, a bare "2001:db8::1". The port plays no part.
Hop parse_node(std::string_view text, BareV6 bare_v6) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == npos || !is_port_suffix(text.substr(close + 1))) return std::nullopt;
        return parse_ip(text.substr(1, close - 1), Family::v6);
    }
    const auto colons = std::ranges::count(text, ':');
    if (colons == 0) return parse_ip(text, Family::v4);
    if (colons == 1) {
        const auto colon = text.find(':');
        if (!is_port_suffix(text.substr(colon))) return std::nullopt;
        return parse_ip(text.substr(0, colon), Family::v4);
    }
    if (bare_v6 == BareV6::allowed) return parse_ip(text, Family::v6);
    return std::nullopt;
}

// Every field line's comma-separated entries, in order. Empty list elements are
// skipped, as HTTP lists allow them.
std::vector<Hop> x_forwarded_for_hops(std::span<const std::string_view> lines) {
    std::vector<Hop> hops;
    for (auto line : lines)
        for (auto entry : split(line, ','))
            if (const auto trimmed = trim_ows(entry); !trimmed.empty())
                hops.push_back(parse_node(trimmed, BareV6::allowed));
    return hops;
}

// Splits at each separator outside a quoted string. An unterminated quote runs to
// the end, leaving a piece that will not parse.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (quoted && text[i] == '\\')
            ++i;  // a quoted pair: the next character is literal
        else if (text[i] == '"')
            quoted = !quoted;
        else if (!quoted && text[i] == separator) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool is_tchar(char c) {
    return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != npos;
}

// A parameter value: a token, or a quoted string with its quoted pairs undone.
std::optional<std::string> parse_value(std::string_view text) {
    if (!text.starts_with('"')) {
        if (text.empty() || !std::ranges::all_of(text, is_tchar)) return std::nullopt;
        return std::string(text);
    }
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '"') return i + 1 == text.size() ? std::optional(value) : std::nullopt;
        if (text[i] == '\\' && ++i == text.size()) return std::nullopt;
        value += text[i];
    }
    return std::nullopt;  // no closing quote
}

bool is_for_parameter(std::string_view name) {
    return name.size() == 3 &&
           std::ranges::equal(name, std::string_view("for"), [](char a, char b) { return (a | 0x20) == b; });
}

// The address in one forwarded-element's for= parameter. An element that does not
// parse, lacks for=, or repeats it (the RFC allows each parameter once) has none.
Hop forwarded_element_hop(std::string_view element) {
    std::optional<std::string> node;
    for (auto pair : split_outside_quotes(element, ';')) {
        pair = trim_ows(pair);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        const auto name = pair.substr(0, equals);
        if (equals == npos || name.empty() || !std::ranges::all_of(name, is_tchar)) return std::nullopt;
        auto value = parse_value(pair.substr(equals + 1));
        if (!value) return std::nullopt;
        if (!is_for_parameter(name)) continue;
        if (node) return std::nullopt;
        node = std::move(value);
    }
    if (!node) return std::nullopt;
    return parse_node(*node, BareV6::refused);
}

std::vector<Hop> forwarded_hops(std::span<const std::string_view> lines) {
    std::vector<Hop> hops;
    for (auto line : lines)
        for (auto element : split_outside_quotes(line, ','))
            if (const auto trimmed = trim_ows(element); !trimmed.empty())
                hops.push_back(forwarded_element_hop(trimmed));
    return hops;
}

// Walks from the peer leftwards while the address at hand is trusted, so each step
// is vouched for by the proxy right of it.
IpAddress walk_to_client(const std::vector<Hop>& hops, const IpAddress& peer, const TrustedProxies& trusted) {
    IpAddress nearest = peer;
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        if (!*hop) return nearest;
        if (!trusted.trusts(**hop)) return **hop;
        nearest = **hop;
    }
    return nearest;
}

}  // namespace

bool Cidr::contains(const IpAddress& ip) const {
    if (ip.family != network.family) return false;
    const unsigned length = std::min<unsigned>(prefix_length, address_bits(network.family));
    return same_prefix(ip.bytes.data(), network.bytes.data(), length);
}

Result<Cidr> parse_cidr(std::string_view text) {
    if (auto refusal = refuse_forms_of_dest_rules(text)) return std::move(*refusal);
    const auto rule = parse_dest_rule(text);
    if (!rule) return rule.error();
    return Cidr{rule->network, rule->prefix_length};
}

TrustedProxies::TrustedProxies(std::vector<Cidr> ranges) : ranges_(std::move(ranges)) {}

bool TrustedProxies::empty() const {
    return ranges_.empty();
}

bool TrustedProxies::trusts(const IpAddress& peer) const {
    const auto address = without_v4_mapping(peer);
    return std::ranges::any_of(ranges_, [&](const Cidr& range) { return range.contains(address); });
}

std::variant<ProxyHeader, NeedMoreBytes, ErrorChain> parse_proxy_header(std::span<const std::uint8_t> received) {
    if (received.empty()) return NeedMoreBytes{V1_SHORTEST};
    if (starts_like(received, V2_SIGNATURE)) return parse_v2(received);
    if (starts_like(received, as_bytes(V1_SIGNATURE))) return parse_v1(received);
    return ErrorChain("not a PROXY protocol header");
}

std::optional<IpAddress> forwarded_client(const IpAddress& peer, const TrustedProxies& trusted,
                                          std::span<const std::string_view> x_forwarded_for,
                                          std::span<const std::string_view> forwarded) {
    if (!trusted.trusts(peer)) return std::nullopt;
    auto hops = x_forwarded_for_hops(x_forwarded_for);
    if (hops.empty()) hops = forwarded_hops(forwarded);
    if (hops.empty()) return std::nullopt;
    return walk_to_client(hops, peer, trusted);
}

}  // namespace wsbridge
