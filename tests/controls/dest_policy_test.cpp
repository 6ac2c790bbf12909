/*
 * Checks destination rules from text to verdict: parse_dest_rule turns a string into a DestRule,
 * and a DestPolicy built from an allow list and a deny list says whether an address and port may
 * be reached. The parsing tests pin the text a rule is written back as and the exact error
 * messages. The policy tests build their input with the ip and rules helpers, so they depend on
 * the parsers being right. A deny match always decides; an allow list, once it has a rule, refuses
 * what matches none of it.
 */
#include "controls/dest_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace wsbridge {
namespace {

using namespace std::string_view_literals;

// An address from its text: "192.0.2.7", "2001:db8::1", "fe80::1%2".
IpAddress ip(std::string_view text) {
    const bool v6 = text.find(':') != std::string_view::npos;
    auto address = parse_socket_address(v6 ? fmt::format("[{}]:0", text) : fmt::format("{}:0", text));
    EXPECT_TRUE(address) << text;
    // An ASSERT cannot be used in a function that returns a value, so a bad text is reported above
    // and a default address stands in, rather than reading an empty result.
    return address ? address->ip : IpAddress{};
}

std::vector<DestRule> rules(const std::vector<std::string_view>& texts) {
    std::vector<DestRule> parsed;
    for (auto text : texts) {
        auto rule = parse_dest_rule(text);
        EXPECT_TRUE(rule) << text;
        if (rule) parsed.push_back(*rule);
    }
    return parsed;
}

TEST(ParseDestRule, ReadsEachFormAndWritesItBack) {
    struct Case {
        std::string_view input;
        std::string_view text;
    };
    // A bare address gets the full prefix, /32 or /128. A range of one port shrinks to that port,
    // and 0-65535 disappears because it equals having no ports. Brackets are written back only
    // where ports follow an IPv6 range. For the mapped rule, 96 of the 104 prefix bits are the
    // fixed ::ffff: part, which leaves 8 for the IPv4 rule; ::/8 is wider than that part and stays
    // IPv6.
    const Case cases[] = {
        {"10.1.0.0/16", "10.1.0.0/16"},
        {"10.1.0.0/16:9000-9100", "10.1.0.0/16:9000-9100"},
        {"192.0.2.7", "192.0.2.7/32"},
        {"192.0.2.7:27015", "192.0.2.7/32:27015"},
        {"192.0.2.7:0", "192.0.2.7/32:0"},
        {"192.0.2.7:80-80", "192.0.2.7/32:80"},
        {"192.0.2.7:0-65535", "192.0.2.7/32"},  // every port
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"255.255.255.255:65535", "255.255.255.255/32:65535"},
        {"2001:db8::/32", "2001:db8::/32"},
        {"[2001:db8::/32]:27015", "[2001:db8::/32]:27015"},
        {"[2001:db8::1]:1-1024", "[2001:db8::1/128]:1-1024"},
        {"[2001:db8::1]", "2001:db8::1/128"},
        {"2001:DB8::1", "2001:db8::1/128"},
        {"::/0", "::/0"},
        {"::/8", "::/8"},
        {"private", "private"},
        // Host bits below the prefix are cleared.
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"192.168.1.20/24:53", "192.168.1.0/24:53"},
        {"2001:db8:ffff::1/32", "2001:db8::/32"},
        // An IPv6 range inside ::ffff:0:0/96 is the IPv4 rule it names.
        {"[::ffff:10.0.0.0/104]:53", "10.0.0.0/8:53"},
        {"::ffff:192.0.2.7", "192.0.2.7/32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto rule = parse_dest_rule(c.input);
        ASSERT_TRUE(rule) << fmt::format("{:#}", rule.error());
        EXPECT_EQ(rule->to_string(), c.text);
        auto again = parse_dest_rule(rule->to_string());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *rule);
    }
}

// Looks at the fields themselves, since a mistake made alike in reading and in writing would
// cancel out in the round trip above.
TEST(ParseDestRule, FillsTheFields) {
    auto v4 = parse_dest_rule("10.1.0.0/16:9000-9100");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->kind, DestRule::Kind::range);
    EXPECT_EQ(v4->network, ip("10.1.0.0"));
    EXPECT_EQ(v4->prefix_length, 16);
    EXPECT_EQ(v4->first_port, 9000);
    EXPECT_EQ(v4->last_port, 9100);

    auto v6 = parse_dest_rule("2001:db8::7");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->network, ip("2001:db8::7"));
    EXPECT_EQ(v6->prefix_length, 128);
    EXPECT_EQ(v6->first_port, 0);
    EXPECT_EQ(v6->last_port, 65535);

    auto special = parse_dest_rule("private");
    ASSERT_TRUE(special);
    EXPECT_EQ(special->kind, DestRule::Kind::private_set);
    EXPECT_EQ(special->first_port, 0);
    EXPECT_EQ(special->last_port, 65535);
}

TEST(ParseDestRule, RejectsWithAPlainCause) {
    struct Case {
        std::string_view input;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "empty rule"},
        {"10.0.0.0/33", "prefix length 33 is longer than 32"},
        {"2001:db8::/129", "prefix length 129 is longer than 128"},
        {"10.0.0.0/", "invalid prefix length ''"},
        {"10.0.0.0/-1", "invalid prefix length '-1'"},
        {"10.0.0.0/08", "invalid prefix length '08'"},
        {"10.0.0.0/8/8", "invalid prefix length '8/8'"},
        {"10.0.0.0/8:9100-9000", "port range 9100-9000 is empty"},
        {"10.0.0.0/8:65536", "invalid port '65536'"},
        {"10.0.0.0/8:", "invalid port ''"},
        {"10.0.0.0/8:+80", "invalid port '+80'"},
        {"10.0.0.0/8:080", "invalid port '080'"},
        {"10.0.0.0/8:0x50", "invalid port '0x50'"},
        {"10.0.0.0/8:1-2-3", "invalid port '2-3'"},
        {"10.0.0.0/8:80-", "invalid port ''"},
        {"300.1.1.1", "invalid address '300.1.1.1'"},
        {"127.1", "invalid address '127.1'"},
        {"0x7f.0.0.1", "invalid address '0x7f.0.0.1'"},
        {"2130706433", "invalid address '2130706433'"},
        {"010.0.0.1", "invalid address '010.0.0.1'"},
        {"1.2.3.4.", "invalid address '1.2.3.4.'"},
        {"1.2.3.4.5", "invalid address '1.2.3.4.5'"},
        {" 10.0.0.1", "invalid address ' 10.0.0.1'"},
        {"10.0.0.1 ", "invalid address '10.0.0.1 '"},
        {"localhost", "invalid address 'localhost'"},
        {"PRIVATE", "invalid address 'PRIVATE'"},
        {"2001:db8:::1", "invalid address '2001:db8:::1'"},
        {"2001:db8::g", "invalid address '2001:db8::g'"},
        {"::1\0:1"sv, "invalid address '::1\0:1'"sv},  // a NUL must not end the address early
        {"fe80::1%2", "a scope id is not allowed in a rule: 'fe80::1%2'"},
        {"[fe80::1%eth0]:53", "a scope id is not allowed in a rule: 'fe80::1%eth0'"},
        {"2001:db8::/32:27015", "an IPv6 range with ports is written in brackets: '[2001:db8::/32]:27015'"},
        {"[2001:db8::1", "missing ']' in '[2001:db8::1'"},
        {"[2001:db8::1]53", "unexpected '53' after ']'"},
        {"[10.0.0.1]:53", "brackets are for IPv6 addresses only: '[10.0.0.1]'"},
        {"private:53", "'private' covers every port and takes no port range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto rule = parse_dest_rule(c.input);
        // The message is built only when the assertion fails, which is when rule holds a value, so
        // it can show what the bad text was taken for.
        ASSERT_FALSE(rule) << rule->to_string();
        EXPECT_EQ(fmt::format("{:#}", rule.error()), c.message);
    }
}

TEST(DestPolicy, NoRulesIsEmptyAndAllowsEverything) {
    const DestPolicy none;
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(DestPolicy({}, {}).empty());
    EXPECT_FALSE(DestPolicy({}, rules({"10.0.0.0/8"})).empty());
    EXPECT_FALSE(DestPolicy(rules({"10.0.0.0/8"}), {}).empty());
    // The list includes loopback, link-local and broadcast addresses, which the private rule
    // refuses, to show that nothing is denied by default.
    for (auto address : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "::", "fe80::1%2", "2001:db8::1"}) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(none.allows(ip(address), 0));
        EXPECT_TRUE(none.allows(ip(address), 65535));
    }
}

TEST(DestPolicy, AppliesAllowAndDenyRules) {
    struct Case {
        std::vector<std::string_view> allow;
        std::vector<std::string_view> deny;
        std::string_view address;
        std::uint16_t port;
        bool allowed;
    };
    const Case cases[] = {
        // Deny wins over allow.
        {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "10.1.2.3", 80, false},
        {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "10.2.0.1", 80, true},
        {{"192.0.2.7"}, {"192.0.2.7"}, "192.0.2.7", 80, false},
        // With an allow list, what matches none of it is refused.
        {{"10.0.0.0/8", "[2001:db8::/32]:27015"}, {}, "10.9.9.9", 1, true},
        {{"10.0.0.0/8", "[2001:db8::/32]:27015"}, {}, "11.0.0.1", 80, false},
        {{"10.0.0.0/8", "[2001:db8::/32]:27015"}, {}, "2001:db8::5", 27015, true},
        {{"10.0.0.0/8", "[2001:db8::/32]:27015"}, {}, "2001:db8::5", 27016, false},
        {{"10.0.0.0/8", "[2001:db8::/32]:27015"}, {}, "2001:db9::5", 27015, false},
        {{"private"}, {}, "192.168.1.5", 80, true},
        {{"private"}, {}, "203.0.113.1", 80, false},
        // Port ranges, both ends.
        {{"192.0.2.0/24:9000-9100"}, {}, "192.0.2.1", 8999, false},
        {{"192.0.2.0/24:9000-9100"}, {}, "192.0.2.1", 9000, true},
        {{"192.0.2.0/24:9000-9100"}, {}, "192.0.2.1", 9100, true},
        {{"192.0.2.0/24:9000-9100"}, {}, "192.0.2.1", 9101, false},
        {{}, {"192.0.2.0/24:9000-9100"}, "192.0.2.1", 8999, true},
        {{}, {"192.0.2.0/24:9000-9100"}, "192.0.2.1", 9000, false},
        {{}, {"192.0.2.0/24:9000-9100"}, "192.0.2.1", 9100, false},
        {{}, {"192.0.2.0/24:9000-9100"}, "192.0.2.1", 9101, true},
        {{"192.0.2.7:0"}, {}, "192.0.2.7", 0, true},
        {{"192.0.2.7:0"}, {}, "192.0.2.7", 1, false},
        {{"[2001:db8::7]:65535"}, {}, "2001:db8::7", 65535, true},
        {{"[2001:db8::7]:65535"}, {}, "2001:db8::7", 65534, false},
        // Address ranges, both ends.
        {{"10.1.0.0/16"}, {}, "10.0.255.255", 80, false},
        {{"10.1.0.0/16"}, {}, "10.1.0.0", 80, true},
        {{"10.1.0.0/16"}, {}, "10.1.255.255", 80, true},
        {{"10.1.0.0/16"}, {}, "10.2.0.0", 80, false},
        {{"2001:db8::/33"}, {}, "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff", 80, true},
        {{"2001:db8::/33"}, {}, "2001:db8:8000::", 80, false},
        {{"10.1.2.3/8"}, {}, "10.200.0.1", 80, true},  // host bits cleared: all of 10/8
        // An IPv4 rule matches the same address IPv4-mapped...
        {{"10.0.0.0/8"}, {}, "::ffff:10.0.0.1", 80, true},
        {{}, {"10.0.0.0/8"}, "::ffff:10.0.0.1", 80, false},
        {{}, {"[::ffff:10.0.0.0/104]"}, "10.0.0.1", 80, false},
        // ...but only a deny rule reaches through tunnels and translators.
        {{"10.0.0.0/8"}, {}, "::a00:1", 80, false},
        {{"10.0.0.0/8"}, {}, "2002:a00:1::", 80, false},
        {{"10.0.0.0/8"}, {}, "64:ff9b::a00:1", 80, false},
        {{"10.0.0.0/8"}, {}, "2001:0:c000:201::f5ff:fffe", 80, false},
        {{}, {"10.0.0.0/8"}, "::a00:1", 80, false},                     // IPv4-compatible
        {{}, {"10.0.0.0/8"}, "2002:a00:1::", 80, false},                // 6to4
        {{}, {"10.0.0.0/8"}, "2002:b00:1::", 80, true},                 // 6to4 of 11.0.0.1
        {{}, {"10.0.0.0/8"}, "64:ff9b::a00:1", 80, false},              // NAT64
        {{}, {"10.0.0.0/8"}, "64:ff9b:1::a00:1", 80, false},            // NAT64 local use
        {{}, {"10.0.0.0/8"}, "2001:0:c000:201::f5ff:fffe", 80, false},  // Teredo client 10.0.0.1
        {{}, {"10.0.0.0/8"}, "2001:0:a00:1::f7f7:f7f7", 80, false},     // Teredo server 10.0.0.1
        {{}, {"10.0.0.0/8"}, "2001:0:c000:201::f7f7:f7f7", 80, true},   // Teredo, neither in 10/8
        {{}, {"10.0.0.0/8"}, "2001:db8::a00:1", 80, true},              // no IPv4 inside
        {{}, {"10.0.0.0/8:53"}, "64:ff9b::a00:1", 54, true},            // ports still apply
        // IPv6 rules match IPv6 addresses only.
        {{}, {"::/0"}, "203.0.113.1", 80, true},
        {{}, {"::/0"}, "2001:db8::1", 80, false},
        {{}, {"::/8"}, "10.0.0.1", 80, true},
        {{}, {"::/8"}, "::ffff:10.0.0.1", 80, false},
        {{}, {"0.0.0.0/0"}, "2001:db8::1", 80, true},
        {{}, {"0.0.0.0/0"}, "203.0.113.1", 80, false},
        // The scope id plays no part.
        {{}, {"fe80::/10"}, "fe80::1%2", 80, false},
        {{"fe80::1"}, {}, "fe80::1%3", 80, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("allow [{}] deny [{}] {} port {}", fmt::join(c.allow, " "), fmt::join(c.deny, " "),
                                 c.address, c.port));
        // An empty allow list leaves what is not denied allowed, so rows with only a deny list
        // test that list by itself.
        const DestPolicy policy(rules(c.allow), rules(c.deny));
        EXPECT_EQ(policy.allows(ip(c.address), c.port), c.allowed);
    }
}

// `private` against each of its ranges at both ends, and the public addresses just outside.
TEST(DestPolicy, PrivateCoversItsRangesAndNothingNextToThem) {
    struct Case {
        std::string_view address;
        bool allowed;
    };
    const Case cases[] = {
        {"0.0.0.0", false},       {"0.255.255.255", false},
        {"1.0.0.0", true},        {"9.255.255.255", true},
        {"10.0.0.0", false},      {"10.255.255.255", false},
        {"11.0.0.0", true},       {"100.63.255.255", true},
        {"100.64.0.0", false},    {"100.127.255.255", false},
        {"100.128.0.0", true},    {"126.255.255.255", true},
        {"127.0.0.1", false},     {"127.255.255.255", false},
        {"128.0.0.0", true},      {"169.253.255.255", true},
        {"169.254.0.0", false},   {"169.254.255.255", false},
        {"169.255.0.0", true},    {"172.15.255.255", true},
        {"172.16.0.0", false},    {"172.31.255.255", false},
        {"172.32.0.0", true},     {"192.167.255.255", true},
        {"192.168.0.0", false},   {"192.168.255.255", false},
        {"192.169.0.0", true},    {"223.255.255.255", true},
        {"224.0.0.0", false},     {"239.255.255.255", false},
        {"240.0.0.0", false},     {"255.255.255.255", false},
        {"8.8.8.8", true},        {"::", false},
        {"::1", false},           {"fbff:ffff::1", true},
        {"fc00::", false},        {"fdff:ffff::1", false},
        {"fe00::1", true},        {"fe7f:ffff::1", true},
        {"fe80::1", false},       {"febf:ffff::1", false},
        {"fec0::1", true},        {"feff::1", true},
        {"ff00::", false},        {"ff02::1", false},
        {"2001:db8::1", true},    {"2606:4700::1111", true},
        {"::ffff:8.8.8.8", true}, {"64:ff9b::808:808", true},
        {"2002:808:808::", true},
    };
    const DestPolicy policy({}, rules({"private"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The rule names no ports, so the verdict must be the same at both ends of the port range
        // and in between.
        for (std::uint16_t port : {0, 80, 65535}) EXPECT_EQ(policy.allows(ip(c.address), port), c.allowed);
    }
}

// Other spellings of private IPv4 destinations, each of which a dual-stack socket, a
// tunnel or a translator would deliver to a private host.
TEST(DestPolicy, PrivateRefusesPrivateIPv4InsideIPv6) {
    const std::string_view cases[] = {
        "::ffff:127.0.0.1",
        "::ffff:7f00:1",  // the same, in hex
        "::127.0.0.1",    // IPv4-compatible
        "::2",            // IPv4-compatible 0.0.0.2
        "::ffff:0.0.0.0",
        "::ffff:255.255.255.255",
        "::ffff:100.64.0.1",
        "::ffff:169.254.169.254",
        "64:ff9b::a00:1",
        "64:ff9b::7f00:1",
        "64:ff9b:1::7f00:1",
        "2002:7f00:1::",
        "2002:a9fe:a9fe::",
        "2001:0:c000:201::80ff:fffe",  // Teredo, client 127.0.0.1 (stored inverted), server 192.0.2.1
        "2001:0:7f00:1::f7f7:f7f7",    // Teredo, server 127.0.0.1, client 8.8.8.8
    };
    const DestPolicy policy({}, rules({"private"}));
    for (auto address : cases) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(policy.allows(ip(address), 53));
    }
    // The same server as the first Teredo row and the same client as the second, now together: it
    // passes, so those refusals came from the embedded addresses and not from the Teredo prefix.
    EXPECT_TRUE(policy.allows(ip("2001:0:c000:201::f7f7:f7f7"), 53));  // Teredo, both ends public
}

}  // namespace
}  // namespace wsbridge
