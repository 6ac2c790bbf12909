// The WebTransport path's start (--webtransport) in process, through the real
// accept loop: the handshake reply offers each connection a session on the
// port under a token of its own, which admits one session while the
// connection lives and no longer, and never shows in the log.

#include "support/bridge_harness.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>

namespace wsbridge::testing {
namespace {

class WebTransportTest : public ::testing::Test {
protected:
    explicit WebTransportTest(std::vector<std::string> extra = {}) : bridge_(config_with(std::move(extra))) {}

    static Config config_with(std::vector<std::string> extra) {
        std::vector<std::string> args{"--webtransport", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return BridgeHarness::config(std::move(args));
    }

    struct Routed {
        std::unique_ptr<WsClient> client;
        std::string token;  // as the reply names it
    };

    // A client whose handshake got the success reply, with `before` ahead of
    // the object that offers the session (the WebRTC member, when that is on).
    Routed routed(const UdpPeer& login, const UdpPeer& world, std::string_view before = "") {
        auto client = bridge_.connect();
        if (!client) return {};
        const auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port())).data;
        auto prefix = ok_reply("127.0.0.1", login.port(), world.port());
        prefix.pop_back();
        prefix += fmt::format(R"({},"webtransport":{{"port":{},"token":")", before,
                              bridge_.webtransport()->local().port);
        const auto hash = bridge_.webtransport()->certificate_hash();
        EXPECT_TRUE(hash);  // made at start-up
        const auto suffix = fmt::format(R"(","certificateHash":"{:02x}"}}}})", fmt::join(hash.value_or(CertificateHash{}), ""));
        EXPECT_TRUE(reply.starts_with(prefix) && reply.ends_with(suffix)) << reply;
        if (reply.size() < prefix.size() + suffix.size()) return {};
        auto token = reply.substr(prefix.size(), reply.size() - prefix.size() - suffix.size());
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        return {std::move(client), std::move(token)};
    }

    BridgeHarness bridge_;
};

TEST_F(WebTransportTest, TheReplyOffersEachConnectionASessionUnderATokenOfItsOwn) {
    ASSERT_NE(bridge_.webtransport()->local().port, 0);
    UdpPeer login, world;
    auto first = routed(login, world);
    auto second = routed(login, world);
    ASSERT_TRUE(first.client && second.client);
    EXPECT_NE(first.token, second.token);
    EXPECT_TRUE(bridge_.wait_for_line(fmt::format("[{}] routing to ", label_of(second.client->local_port()))));
    EXPECT_EQ(bridge_.webtransport()->tokens().size(), 2u);
    EXPECT_TRUE(bridge_.lines_with(first.token).empty());
    EXPECT_TRUE(bridge_.lines_with(second.token).empty());

    // The WebSocket path is the same beside the offer.
    ASSERT_TRUE(first.client->send_frame(world.port(), "over the websocket"));
    auto datagram = world.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "over the websocket");
}

TEST_F(WebTransportTest, ATokenAdmitsOneSessionWhileItsConnectionLives) {
    UdpPeer login, world;
    auto kept = routed(login, world);
    auto closed = routed(login, world);
    ASSERT_TRUE(kept.client && closed.client);
    auto& tokens = bridge_.webtransport()->tokens();

    const auto link = tokens.redeem(kept.token);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->label, label_of(kept.client->local_port()));
    EXPECT_EQ(tokens.redeem(kept.token), nullptr);

    const auto closed_port = closed.client->local_port();
    EXPECT_TRUE(closed.client->close());
    EXPECT_EQ(bridge_.closing(closed_port), "connection closed");
    EXPECT_EQ(tokens.size(), 0u);  // its entry went with it, unredeemed
    EXPECT_EQ(tokens.redeem(closed.token), nullptr);
}

class WebTransportAndWebRtcTest : public WebTransportTest {
protected:
    WebTransportAndWebRtcTest() : WebTransportTest({"--webrtc", "127.0.0.1:0"}) {}
};

TEST_F(WebTransportAndWebRtcTest, TheWebRtcMemberComesFirst) {
    UdpPeer login, world;
    auto both = routed(login, world, R"(,"webrtc":true)");
    ASSERT_TRUE(both.client);
    EXPECT_EQ(both.token.size(), 32u);
}

}  // namespace
}  // namespace wsbridge::testing
