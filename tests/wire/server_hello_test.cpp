#include "wire/server_hello.hpp"

#include "wire/handshake.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace wsbridge {
namespace {

ServerHello offering_webrtc(ServerHello hello) {
    hello.offers_webrtc = true;
    return hello;
}

// Bytes 0, 1, 2, ... as a token or a hash, so that every digit shows.
template <std::size_t N>
std::array<std::uint8_t, N> counting_bytes(std::uint8_t first) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 17);
    return bytes;
}

ServerHello offering_webtransport(ServerHello hello, std::uint16_t port, bool with_hash) {
    WebTransportOffer offer{port, counting_bytes<16>(0x00), std::nullopt};
    if (with_hash) offer.certificate_hash = counting_bytes<32>(0x0f);
    hello.webtransport = offer;
    return hello;
}

TEST(ServerHello, WritesTheRepliesExactly) {
    struct Case {
        std::string_view name;
        ServerHello reply;
        std::string_view json;
    };
    const Case cases[] = {
        {"success", ServerHello::ok(IpAddress::v4({203, 0, 113, 7}), 9000, 9001),
         R"({"v":1,"ok":true,"ip":"203.0.113.7","login_port":9000,"world_port":9001})"},
        {"failure", ServerHello::failure("unsupported handshake version 2 (server speaks v1)"),
         R"j({"v":1,"ok":false,"error":"unsupported handshake version 2 (server speaks v1)"})j"},
        {"ipv6", ServerHello::ok(IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1, 65535),
         R"({"v":1,"ok":true,"ip":"2001:db8::1","login_port":1,"world_port":65535})"},
        {"ipv4-mapped", ServerHello::ok(IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}), 0, 0),
         R"({"v":1,"ok":true,"ip":"::ffff:192.0.2.7","login_port":0,"world_port":0})"},
        {"empty error", ServerHello::failure(""), R"({"v":1,"ok":false,"error":""})"},
        {"offering webrtc", offering_webrtc(ServerHello::ok(IpAddress::v4({203, 0, 113, 7}), 9000, 9001)),
         R"({"v":1,"ok":true,"ip":"203.0.113.7","login_port":9000,"world_port":9001,"webrtc":true})"},
        {"offering webtransport with the made certificate's hash",
         offering_webtransport(ServerHello::ok(IpAddress::v4({203, 0, 113, 7}), 9000, 9001), 4433, true),
         R"({"v":1,"ok":true,"ip":"203.0.113.7","login_port":9000,"world_port":9001,)"
         R"("webtransport":{"port":4433,"token":"00112233445566778899aabbccddeeff",)"
         R"("certificateHash":"0f2031425364758697a8b9cadbecfd0e1f30415263748596a7b8c9daebfc0d1e"}})"},
        {"offering webtransport with a CA's certificate",
         offering_webtransport(ServerHello::ok(IpAddress::v4({203, 0, 113, 7}), 9000, 9001), 65535, false),
         R"({"v":1,"ok":true,"ip":"203.0.113.7","login_port":9000,"world_port":9001,)"
         R"("webtransport":{"port":65535,"token":"00112233445566778899aabbccddeeff"}})"},
        {"offering both",
         offering_webtransport(offering_webrtc(ServerHello::ok(IpAddress::v4({203, 0, 113, 7}), 9000, 9001)), 1,
                               false),
         R"({"v":1,"ok":true,"ip":"203.0.113.7","login_port":9000,"world_port":9001,"webrtc":true,)"
         R"("webtransport":{"port":1,"token":"00112233445566778899aabbccddeeff"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.to_json(), c.json);
    }
}

TEST(ServerHello, EscapesStringsMinimally) {
    struct Case {
        std::string_view name;
        std::string_view error;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"quote and backslash", R"(a "b" \c)", R"(a \"b\" \\c)"},
        {"short escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"other control characters", std::string_view("\x00\x01\x1f\x0b", 4), R"(\u0000\u0001\u001f\u000b)"},
        {"left unchanged", "/ \x7f \xc3\xa9 h\xc3\xb4te \xf0\x9f\x98\x80",
         "/ \x7f \xc3\xa9 h\xc3\xb4te \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ServerHello::failure(std::string(c.error)).to_json(),
                  fmt::format(R"({{"v":1,"ok":false,"error":"{}"}})", c.escaped));
    }
}

TEST(ServerHello, WritesWhatTheReaderReadsBack) {
    // The reply's escaping must be JSON a client can read: feed it back as a host.
    const std::string tricky = "a\"b\\c\x01\x1f\n/\xc3\xa9";
    const std::string reply = ServerHello::failure(tricky).to_json();
    const std::string error_value = reply.substr(reply.find(R"("error":)") + 8);
    const std::string request = R"({"v":1,"login_port":1,"host":)" + error_value;
    auto parsed = parse_client_hello(request);
    ASSERT_TRUE(parsed) << fmt::format("{:#}", parsed.error());
    EXPECT_EQ(parsed->host, tricky);
}

}  // namespace
}  // namespace wsbridge
