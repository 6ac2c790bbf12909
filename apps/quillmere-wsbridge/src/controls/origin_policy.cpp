/*
 * Parses origins into scheme, host and port and checks the one a request states against the
 * configured rules. Rules and request origins go through the same parse_origin(), which puts
 * letters in lower case, gives each address one spelling and fills in the default port. Matching
 * can therefore compare plain fields. The one difference is the leading "*.", which is accepted in
 * rules and makes the host comparison a suffix test.
 */
#include "controls/origin_policy.hpp"

#include "base/address.hpp"
#include "base/text_syntax.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace wsbridge {

namespace {

constexpr std::string_view SCHEME_SEPARATOR = "://";
constexpr std::string_view WILDCARD_PREFIX = "*.";
constexpr std::size_t MAX_DNS_NAME = 253;
constexpr std::size_t MAX_DNS_LABEL = 63;

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters for bytes above 0x7f: where char is signed they would reach std::tolower as
    // negative values, which is undefined behaviour.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

// Letters, digits and inner hyphens, 1 to 63 of them.
bool is_dns_label(std::string_view label) {
    if (label.empty() || label.size() > MAX_DNS_LABEL) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_DNS_NAME) return false;
    for (std::size_t start = 0;;) {
        const auto dot = name.find('.', start);
        // For the last label dot is npos, and substr cuts the oversized count to what is left. A
        // trailing dot, as in "example.com.", leaves an empty last label and so is refused.
        if (!is_dns_label(name.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A host whose last label is a number is meant as an IPv4 address (browsers
// read "1.2.3" that way too), so it is held to the dotted-quad form.
bool looks_like_ipv4(std::string_view host) {
    // Without a dot rfind gives npos, and adding 1 wraps to 0, so the whole host counts as the
    // last label: "2130706433" is held to the IPv4 form too.
    const auto last_label = host.substr(host.rfind('.') + 1);
    return !last_label.empty() && std::all_of(last_label.begin(), last_label.end(),
                                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A string converts to both sides of a Result (ErrorChain takes one too), so
// the value side is named.
Result<std::string> host_value(std::string host) {
    return {boost::system::in_place_value, std::move(host)};
}

// Hosts come out in one spelling per address, so that text equality is
// address equality: "[2001:DB8:0::1]" becomes "[2001:db8::1]".
Result<std::string> normalise_ipv6(std::string_view bracketed) {
    // split_authority() ends such a host at its first ']', so both characters cut off here are
    // brackets. "[]" leaves an empty string, which inet_pton refuses.
    const auto inner = std::string(bracketed.substr(1, bracketed.size() - 2));
    std::array<std::uint8_t, 16> octets{};
    if (inet_pton(AF_INET6, inner.c_str(), octets.data()) != 1)
        return ErrorChain(fmt::format("invalid IPv6 address '{}'", bracketed));
    return host_value(fmt::format("[{}]", IpAddress::v6(octets).to_string()));
}

// inet_pton wants all four decimal parts, so "1.2.3" is an error here and is not read as 1.2.0.3.
Result<std::string> normalise_ipv4(std::string_view host) {
    std::array<std::uint8_t, 4> octets{};
    if (inet_pton(AF_INET, std::string(host).c_str(), octets.data()) != 1)
        return ErrorChain(fmt::format("invalid IPv4 address '{}'", host));
    return host_value(IpAddress::v4(octets).to_string());
}

// `host` is already in lower case.
Result<std::string> normalise_host(std::string_view host) {
    if (host.empty()) return ErrorChain("origin has no host");
    if (host.front() == '[') return normalise_ipv6(host);
    // parse_origin() has already taken off a permitted leading "*.", so a '*' still present is
    // misplaced. is_dns_name() would refuse it as well, but with a less helpful message.
    if (host.find('*') != std::string_view::npos)
        return ErrorChain("'*' is only allowed as the whole first label, as in 'https://*.example.com'");
    if (looks_like_ipv4(host)) return normalise_ipv4(host);
    if (!is_dns_name(host)) return ErrorChain(fmt::format("host '{}' is not a valid DNS name", host));
    return host_value(std::string(host));
}

Result<std::uint16_t> parse_origin_port(std::string_view text) {
    const auto port = parse_port(text);
    if (!port || *port == 0) return ErrorChain(fmt::format("port must be a number from 1 to 65535, got '{}'", text));
    return *port;
}

// Both views point into the text given to split_authority(), which must outlive them.
struct Authority {
    std::string_view host;
    std::optional<std::string_view> port;
};

// Splits "host[:port]" or "[v6][:port]" at the port's colon.
Result<Authority> split_authority(std::string_view authority) {
    if (authority.find('@') != std::string_view::npos) return ErrorChain("origin must not have userinfo ('user@')");

    std::size_t host_end = 0;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return ErrorChain("IPv6 host has no closing ']'");
        host_end = close + 1;
    } else {
        // No colon means the host is the whole text. The search after the first colon catches
        // unbracketed IPv6: "::1" has host_end 0 and a second colon at 1.
        host_end = std::min(authority.find(':'), authority.size());
        if (authority.find(':', host_end + 1) != std::string_view::npos)
            return ErrorChain("an IPv6 host must be in brackets, as in 'http://[::1]:8080'");
    }

    Authority split{authority.substr(0, host_end), std::nullopt};
    if (host_end == authority.size()) return split;
    if (authority[host_end] != ':')
        return ErrorChain(fmt::format("unexpected '{}' after the host", authority.substr(host_end)));
    // A colon with nothing after it gives an empty port, not an absent one, so parse_origin_port()
    // gets to judge it and the scheme's default is not used.
    split.port = authority.substr(host_end + 1);
    return split;
}

// Without `wildcard_allowed` a host such as "*.example.com" keeps its '*' and fails in
// normalise_host(), so a request's origin can never act as a pattern.
Result<OriginRule> parse_origin(std::string_view text, bool wildcard_allowed) {
    const auto separator = text.find(SCHEME_SEPARATOR);
    if (separator == std::string_view::npos) return ErrorChain("origin must look like 'scheme://host[:port]'");

    OriginRule rule;
    rule.scheme = lower(text.substr(0, separator));
    const auto scheme_port = default_port(rule.scheme);
    if (!scheme_port) return ErrorChain(fmt::format("scheme must be http or https, got '{}'", rule.scheme));

    const auto authority = text.substr(separator + SCHEME_SEPARATOR.size());
    if (const auto extra = authority.find_first_of("/?#"); extra != std::string_view::npos) {
        if (extra + 1 == authority.size() && authority[extra] == '/') return ErrorChain("origin must not end with '/'");
        return ErrorChain("origin must not have a path, query or fragment");
    }

    auto split = split_authority(authority);
    if (!split) return split.error();

    auto host = lower(split->host);
    if (wildcard_allowed && host.starts_with(WILDCARD_PREFIX)) {
        host.erase(0, WILDCARD_PREFIX.size());
        // The suffix test makes sense for names only, so "*.[::1]" and "*.10.0.0.1" are refused.
        // What remains still passes through normalise_host(), which turns down a second '*' as in
        // "*.*.example.com".
        if (host.empty() || host.front() == '[' || looks_like_ipv4(host))
            return ErrorChain(fmt::format("a wildcard needs a DNS name after '*.', got '{}'", host));
        rule.any_subdomain = true;
    }
    auto normal_host = normalise_host(host);
    if (!normal_host) return normal_host.error();
    rule.host = std::move(*normal_host);

    rule.port = *scheme_port;
    if (split->port) {
        auto port = parse_origin_port(*split->port);
        if (!port) return port.error();
        rule.port = *port;
    }
    return rule;
}

// For the rule host "example.com", 11 characters, a subdomain needs at least 13. That length test
// comes first because it also keeps the index of the dot from wrapping below zero; for
// "a.example.com" the index is 13 - 11 - 1 = 1.
bool host_matches(const OriginRule& rule, std::string_view host) {
    if (!rule.any_subdomain) return host == rule.host;
    // At least one label, then a dot, then the rule's host: "a.example.com"
    // but neither "example.com" nor "evilexample.com".
    return host.size() > rule.host.size() + 1 && host.ends_with(rule.host) &&
           host[host.size() - rule.host.size() - 1] == '.';
}

bool matches(const OriginRule& rule, const OriginRule& origin) {
    return rule.scheme == origin.scheme && rule.port == origin.port && host_matches(rule, origin.host);
}

}  // namespace

std::string OriginRule::to_string() const {
    return fmt::format("{}://{}{}:{}", scheme, any_subdomain ? "*." : "", host, port);
}

Result<OriginRule> parse_origin_rule(std::string_view text) {
    return parse_origin(text, true);
}

OriginPolicy::OriginPolicy(std::vector<OriginRule> rules) : rules_(std::move(rules)) {}

bool OriginPolicy::empty() const {
    return rules_.empty();
}

// An Origin that does not parse matches nothing; "null" (sandboxed frames,
// file: pages, some redirects) is refused the same way.
bool OriginPolicy::allows(std::optional<std::string_view> origin) const {
    // With no rules even a request without an Origin passes; a single rule is enough to make the
    // header required.
    if (rules_.empty()) return true;
    if (!origin || *origin == "null") return false;
    const auto parsed = parse_origin(*origin, false);
    if (!parsed) return false;
    return std::any_of(rules_.begin(), rules_.end(), [&](const OriginRule& rule) { return matches(rule, *parsed); });
}

}  // namespace wsbridge
