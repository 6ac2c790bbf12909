#include "base/address.hpp"

#include <gtest/gtest.h>

namespace wsbridge {
namespace {

TEST(ParseSocketAddress, AcceptsLiteralsAndWritesThemBack) {
    struct Case {
        const char* input;
        const char* text;
    };
    const Case cases[] = {
        {"0.0.0.0:8080", "0.0.0.0:8080"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[::]:8080", "[::]:8080"},
        {"[::1]:9000", "[::1]:9000"},
        {"[2001:DB8:0:0:0:0:0:5]:51000", "[2001:db8::5]:51000"},
        {"[fe80::1%2]:51000", "[fe80::1%2]:51000"},
        {"[::ffff:192.0.2.7]:51000", "[::ffff:192.0.2.7]:51000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto address = parse_socket_address(c.input);
        ASSERT_TRUE(address);
        EXPECT_EQ(address->to_string(), c.text);
    }
}

TEST(ParseSocketAddress, RejectsEverythingButALiteral) {
    const char* cases[] = {
        "localhost:8080", "127.0.0.1", "::1:8080", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80",
        " 127.0.0.1:80",  "127.0.0.1:80 ", "1.2.3:80", "[::1]", "[::1]:", "[::1%eth0]:80",
        "[127.0.0.1]:80", "",          "01.2.3.4:80", "[::1]x:80",
    };
    for (const char* input : cases) {
        SCOPED_TRACE(input);
        auto address = parse_socket_address(input);
        ASSERT_FALSE(address);
        EXPECT_EQ(fmt::format("{:#}", address.error()), "invalid socket address syntax");
    }
}

TEST(IpAddressText, FollowsRfc5952) {
    auto v6 = [](std::initializer_list<std::uint16_t> groups) {
        std::array<std::uint8_t, 16> bytes{};
        int i = 0;
        for (auto g : groups) bytes[i++] = g >> 8, bytes[i++] = g & 0xff;
        return IpAddress::v6(bytes).to_string();
    };
    EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
    EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
    EXPECT_EQ(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1");
    EXPECT_EQ(v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1");  // one zero group stays
    EXPECT_EQ(v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1");            // the longest run
    EXPECT_EQ(v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1");    // the first of equal runs
    EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 1, 2}), "::1:2");                          // not the deprecated dotted form
    EXPECT_EQ(v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0207}), "::ffff:192.0.2.7");
    EXPECT_EQ(v6({0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd}), "fe80::abcd");
}

}  // namespace
}  // namespace wsbridge
