#include "controls/origin_policy.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace wsbridge {
namespace {

TEST(ParseOriginRule, NormalisesGoodForms) {
    struct Case {
        std::string_view input;
        std::string_view rule;  // as to_string() writes it back
    };
    // A missing port is filled in from the scheme, 80 for http and 443 for https, so both
    // spellings become the same rule. IPv6 text is shortened too: 2001:DB8:0:0::1 becomes
    // 2001:db8::1. The xn-- name is plain ASCII and passes as it is, while the raw UTF-8 name
    // further down is refused.
    const Case cases[] = {
        {"https://example.com", "https://example.com:443"},
        {"http://example.com", "http://example.com:80"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"HTTPS://Example.COM", "https://example.com:443"},
        {"https://example.com:443", "https://example.com:443"},
        {"https://a-b.c0.example", "https://a-b.c0.example:443"},
        {"http://192.0.2.7:3000", "http://192.0.2.7:3000"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[2001:DB8:0:0::1]", "http://[2001:db8::1]:80"},
        {"https://*.example.com", "https://*.example.com:443"},
        {"https://*.Example.com:8443", "https://*.example.com:8443"},
        {"http://xn--bcher-kva.example", "http://xn--bcher-kva.example:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto rule = parse_origin_rule(c.input);
        ASSERT_TRUE(rule) << fmt::format("{:#}", rule.error());
        EXPECT_EQ(rule->to_string(), c.rule);
    }
}

TEST(ParseOriginRule, KeepsTheParts) {
    auto rule = parse_origin_rule("https://*.Example.com:8443");
    ASSERT_TRUE(rule);
    // The host is kept without its '*.' and in lower case; the final true is what makes the rule
    // stand for names below example.com.
    EXPECT_EQ(*rule, (OriginRule{"https", "example.com", 8443, true}));
}

TEST(ParseOriginRule, RejectsEverythingButAnOrigin) {
    struct Case {
        std::string_view input;
        std::string_view error;  // a substring of the plain message
    };
    // A host of digits and dots is judged as an IPv4 address, so 1.2.3 gets that message and not
    // the DNS one. More than one colon outside brackets is taken for a bare IPv6 address, which is
    // why example.com:80:80 is told to use brackets. The literal with \xc3\xbc is split in two
    // because a hex escape runs on through hex digits and would swallow the c of cher.
    const Case cases[] = {
        {"", "must look like 'scheme://host[:port]'"},
        {"example.com", "must look like 'scheme://host[:port]'"},
        {"://example.com", "scheme must be http or https, got ''"},
        {"ftp://example.com", "scheme must be http or https, got 'ftp'"},
        {"wss://example.com", "scheme must be http or https, got 'wss'"},
        {"https://example.com/", "must not end with '/'"},
        {"https://example.com/app", "must not have a path, query or fragment"},
        {"https://example.com?x=1", "must not have a path, query or fragment"},
        {"https://example.com#top", "must not have a path, query or fragment"},
        {"https://user@example.com", "must not have userinfo"},
        {"https://", "origin has no host"},
        {"https://:443", "origin has no host"},
        {"https://example.com:", "port must be a number from 1 to 65535, got ''"},
        {"https://example.com:0", "got '0'"},
        {"https://example.com:65536", "got '65536'"},
        {"https://example.com:+80", "got '+80'"},
        {"https://example.com:80:80", "must be in brackets"},
        {"http://::1", "must be in brackets"},
        {"http://[::1", "no closing ']'"},
        {"http://[::1]x", "unexpected 'x' after the host"},
        {"http://[::g]", "invalid IPv6 address '[::g]'"},
        {"http://[fe80::1%2]", "invalid IPv6 address"},
        {"http://1.2.3", "invalid IPv4 address '1.2.3'"},
        {"http://256.0.0.1", "invalid IPv4 address"},
        {"http://exa_mple.com", "host 'exa_mple.com' is not a valid DNS name"},
        {"http://-example.com", "is not a valid DNS name"},
        {"http://example-.com", "is not a valid DNS name"},
        {"http://example..com", "is not a valid DNS name"},
        {"http://example.com.", "is not a valid DNS name"},
        {"http://b\xc3\xbc"
         "cher.example",
         "is not a valid DNS name"},
        {"http://example.com ", "is not a valid DNS name"},
        {"https://*example.com", "'*' is only allowed as the whole first label"},
        {"https://a.*.example.com", "'*' is only allowed as the whole first label"},
        {"https://*.*.example.com", "'*' is only allowed as the whole first label"},
        {"https://*", "'*' is only allowed as the whole first label"},
        {"https://*.", "a wildcard needs a DNS name after '*.', got ''"},
        {"https://*.192.0.2.7", "a wildcard needs a DNS name after '*.', got '192.0.2.7'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto rule = parse_origin_rule(c.input);
        ASSERT_FALSE(rule);
        EXPECT_NE(fmt::format("{:#}", rule.error()).find(c.error), std::string::npos)
            << fmt::format("{:#}", rule.error());
    }
}

TEST(ParseOriginRule, BoundsDnsNames) {
    const std::string label63(63, 'a');
    EXPECT_TRUE(parse_origin_rule("https://" + label63 + ".example"));
    EXPECT_FALSE(parse_origin_rule("https://" + label63 + "a.example"));

    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253, the longest
    // name accepted.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_TRUE(parse_origin_rule("https://" + name253));
    EXPECT_FALSE(parse_origin_rule("https://a" + name253));
}

OriginPolicy policy_of(std::initializer_list<std::string_view> texts) {
    std::vector<OriginRule> rules;
    for (auto text : texts) {
        auto rule = parse_origin_rule(text);
        // A rule that does not parse is reported and left out, and the policy is built from the
        // rest.
        EXPECT_TRUE(rule) << text;
        if (rule) rules.push_back(*rule);
    }
    return OriginPolicy(std::move(rules));
}

TEST(OriginPolicy, WithoutRulesAllowsEverything) {
    const OriginPolicy policy;
    EXPECT_TRUE(policy.empty());
    EXPECT_TRUE(policy.allows(std::nullopt));
    EXPECT_TRUE(policy.allows("null"));
    EXPECT_TRUE(policy.allows("https://anything.example"));
    EXPECT_TRUE(policy.allows("not an origin"));
}

TEST(OriginPolicy, AllowsOnlyMatchingOrigins) {
    const auto policy = policy_of({"https://example.com", "https://*.example.com", "http://localhost:8080",
                                   "http://[::1]:8080", "https://192.0.2.7"});
    // An empty policy allows everything, so the rows that expect true would pass without testing a
    // match.
    ASSERT_FALSE(policy.empty());
    struct Case {
        std::optional<std::string_view> origin;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com", true},
        {"https://example.com:443", true},  // the default port filled in
        {"HTTPS://EXAMPLE.COM", true},      // scheme and host in any case
        {"https://sub.example.com", true},
        {"https://a.b.example.com", true},
        {"https://Sub.Example.Com", true},
        {"https://sub.example.com:443", true},
        {"http://example.com", false},  // wrong scheme
        {"http://sub.example.com", false},
        {"https://example.com:8443", false},  // wrong port
        {"https://sub.example.com:8443", false},
        {"https://evilexample.com", false},
        {"https://sub.evilexample.com", false},
        {"https://example.com.evil.net", false},
        {"https://example.co", false},
        {"https://xample.com", false},
        {"http://localhost:8080", true},
        {"http://localhost", false},  // port 80, not 8080
        {"http://localhost:80", false},
        {"https://localhost:8080", false},
        {"http://[::1]:8080", true},
        {"http://[0:0:0:0:0:0:0:1]:8080", true},  // the same address spelled out
        {"http://[::2]:8080", false},
        {"https://192.0.2.7", true},
        {"https://192.0.2.8", false},
        {std::nullopt, false},  // no Origin header
        {"null", false},
        {"", false},
        {"https://example.com/", false},   // not an origin, so it matches nothing
        {"https://*.example.com", false},  // a wildcard is for rules, not for requests
        {"https://user@example.com", false},
    };
    for (const auto& c : cases) {
        // The optional is empty for a request without the header, so the trace needs a text to
        // show in its place.
        SCOPED_TRACE(c.origin.value_or("(no Origin header)"));
        EXPECT_EQ(policy.allows(c.origin), c.allowed);
    }
}

TEST(OriginPolicy, WildcardAloneLeavesTheBareHostOut) {
    const auto policy = policy_of({"https://*.example.com"});
    EXPECT_TRUE(policy.allows("https://sub.example.com"));
    EXPECT_TRUE(policy.allows("https://a.b.example.com"));
    EXPECT_FALSE(policy.allows("https://example.com"));
    // This host does end in .example.com, so comparing the ending alone would let it in; the label
    // before the dot must not be empty.
    EXPECT_FALSE(policy.allows("https://.example.com"));
}

}  // namespace
}  // namespace wsbridge
