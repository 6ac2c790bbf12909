#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge {

// One allowed origin, normalised: scheme and host in lower case, an IPv6 host
// in brackets and RFC 5952 form, the port always filled in.
struct OriginRule {
    std::string scheme;          // "http" or "https"
    std::string host;            // "example.com", "192.0.2.7", "[2001:db8::1]"
    std::uint16_t port = 0;      // 80 or 443 when the text gave none
    bool any_subdomain = false;  // "*.host": one or more labels in front of host, not host itself

    // "https://*.example.com:443": the rule as it is matched, for logs.
    std::string to_string() const;

    friend bool operator==(const OriginRule&, const OriginRule&) = default;
};

// "scheme://host[:port]" exactly (scheme http or https; host a DNS name, an
// IPv4 address or a bracketed IPv6 address; no path, query, fragment, userinfo
// or trailing slash), or with "*." in front of a DNS host name.
Result<OriginRule> parse_origin_rule(std::string_view text);

// Which browser pages may open a connection, judged by the Origin header.
class OriginPolicy {
public:
    OriginPolicy() = default;
    explicit OriginPolicy(std::vector<OriginRule> rules);

    // No rule given: the check is off and every request passes.
    bool empty() const;

    // `origin` is the request's Origin header value, or std::nullopt when the
    // request has none. With rules given, a missing Origin, "null", or one
    // matching no rule is refused.
    bool allows(std::optional<std::string_view> origin) const;

private:
    std::vector<OriginRule> rules_;
};

}  // namespace wsbridge
