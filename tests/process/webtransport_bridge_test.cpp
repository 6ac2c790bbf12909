// The WebTransport port (--webtransport) wired into the binary: the start-up
// line names the bound port and the certificate made at start-up, which the
// handshake reply offers by its hash, and a port in
// use or an address not on this host ends the start with the bind report.
// What the reply holds connection by connection is tested in process
// (service/webtransport_test).

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

namespace wsbridge::testing {
namespace {

TEST(WebTransportBridge, TheReplyOffersTheBoundPortWhichNoSecondBridgeGets) {
    auto bridge = Bridge::start({"--webtransport", "127.0.0.1:0"});
    auto line = bridge.process->wait_for_err_line("webtransport listening on udp://127.0.0.1:");
    ASSERT_TRUE(line) << bridge.process->err();
    std::smatch bound;
    ASSERT_TRUE(std::regex_search(
        *line, bound,
        std::regex(R"(udp://127\.0\.0\.1:(\d+)  \(certificate sha-256 ([0-9a-f]{64}), made at start-up\)$)")))
        << *line;
    const auto port = bound[1].str();
    const auto hash = bound[2].str();

    UdpPeer login, world;
    auto client = WsClient::connect("127.0.0.1", bridge.port);
    ASSERT_TRUE(client);
    const auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port())).data;
    auto prefix = ok_reply("127.0.0.1", login.port(), world.port());
    prefix.pop_back();
    prefix += R"(,"webtransport":{"port":)" + port + R"(,"token":")";
    const std::string suffix = R"(","certificateHash":")" + hash + R"("}})";
    ASSERT_TRUE(reply.starts_with(prefix) && reply.ends_with(suffix)) << reply;
    const auto token = reply.substr(prefix.size(), reply.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << reply;
    EXPECT_TRUE(client->close());

    const auto address = "127.0.0.1:" + port;
    Process second(bridge_binary(), {{"--listen", "127.0.0.1:0", "--webtransport", address}, {}, {}, std::nullopt});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.err(),
              "Error: bind webtransport " + address + "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

TEST(WebTransportBridge, AnAddressTheBridgeCannotBindEndsTheStart) {
    struct Case {
        std::string address;
        std::string cause;
    };
    UdpPeer taken;
    const Case cases[] = {
        {fmt::format("127.0.0.1:{}", taken.port()), "Address already in use (os error 98)"},
        {"192.0.2.1:4433", "Cannot assign requested address (os error 99)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Process bridge(bridge_binary(), {{"--listen", "127.0.0.1:0", "--webtransport", c.address}, {}, {}, std::nullopt});
        EXPECT_EQ(bridge.wait(), 1);
        EXPECT_EQ(bridge.err(), "Error: bind webtransport " + c.address + "\n\nCaused by:\n    " + c.cause + "\n");
    }
}

}  // namespace
}  // namespace wsbridge::testing
