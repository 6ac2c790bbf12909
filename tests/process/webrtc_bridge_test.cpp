// The WebRTC path (--webrtc) wired into the binary: an offer is answered with
// the port's candidate and the WebSocket path goes on beside it, and a port in
// use ends the start. The signalling, the port's checks and the data channel
// are tested in process (service/webrtc_test); the set-up with a real browser
// is in the browser suite.

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

#include "support/webrtc_peer_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <regex>

namespace wsbridge::testing {
namespace {

const std::string OFFER = browser_offer(CertificateFingerprint{0xD2, 0xFA, 0x0E, 0xC3});

struct WebRtcBridge {
    Bridge bridge;
    std::uint16_t webrtc_port = 0;

    explicit WebRtcBridge(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--webrtc", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        bridge = Bridge::start(args);
        auto line = bridge.process->wait_for_err_line("webrtc listening on udp://127.0.0.1:");
        EXPECT_TRUE(line) << bridge.process->err();
        std::smatch port;
        if (line && std::regex_search(*line, port, std::regex(R"(udp://127\.0\.0\.1:(\d+))")))
            webrtc_port = static_cast<std::uint16_t>(std::stoi(port[1]));
    }

    std::unique_ptr<WsClient> routed(const UdpPeer& login, const UdpPeer& world) {
        auto client = WsClient::connect("127.0.0.1", bridge.port);
        if (!client) return nullptr;
        auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port()));
        auto offering = ok_reply("127.0.0.1", login.port(), world.port());
        offering.insert(offering.size() - 1, R"(,"webrtc":true)");
        EXPECT_EQ(reply.data, offering);
        return client;
    }
};

// The WebRTC reply's member `key`, or empty when the reply is not one.
std::string webrtc_reply(const WsMessage& message, std::string_view key) {
    if (!message.is_text()) return {};
    const auto reply = boost::json::parse(message.data);
    const auto* found = reply.at("webrtc").as_object().if_contains(key);
    return found ? std::string(found->as_string()) : std::string();
}

TEST(WebRtcBridge, AnswersTheOfferAndKeepsRelayingOverTheWebSocket) {
    WebRtcBridge webrtc;
    UdpPeer login, world;
    auto client = webrtc.routed(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text(offer_message(OFFER)));
    const auto answer = webrtc_reply(client->read(), "answer");
    EXPECT_NE(answer.find("a=ice-lite\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(fmt::format("a=candidate:1 1 udp 2130706431 127.0.0.1 {} typ host", webrtc.webrtc_port)),
              std::string::npos)
        << answer;

    ASSERT_TRUE(client->send_frame(world.port(), "still here"));
    auto datagram = world.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "still here");
    ASSERT_TRUE(world.send_to("127.0.0.1", datagram->from_port, "and back"));
    auto back = client->read();
    ASSERT_TRUE(back.is_binary()) << back.error;
    EXPECT_EQ(back.data, frame_bytes(world.port(), "and back"));
    EXPECT_TRUE(client->close());
}

TEST(WebRtcBridge, APortInUseEndsTheStartWithTheBindReport) {
    UdpPeer taken;
    const auto address = fmt::format("127.0.0.1:{}", taken.port());
    Process bridge(bridge_binary(), {{"--listen", "127.0.0.1:0", "--webrtc", address}, {}, {}, std::nullopt});
    EXPECT_EQ(bridge.wait(), 1);
    EXPECT_EQ(bridge.err(),
              "Error: bind webrtc " + address + "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

}  // namespace
}  // namespace wsbridge::testing
