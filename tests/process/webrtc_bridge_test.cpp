// The WebRTC path's signalling and its shared UDP port, through the real
// binary on loopback: what a client's text messages get with --webrtc, that
// the WebSocket path goes on beside it, and that the port answers only the
// checks of an answered session. The set-up with a real browser is in the
// browser suite.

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

using Bytes = std::vector<std::uint8_t>;

const std::string OFFER = browser_offer(CertificateFingerprint{0xD2, 0xFA, 0x0E, 0xC3});

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string check(std::string_view username, std::string_view pwd) { return as_text(connectivity_check(username, pwd)); }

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

TEST(WebRtcBridge, RefusesAnOfferItCannotAnswerAndTheWebSocketGoesOn) {
    WebRtcBridge webrtc;
    UdpPeer login, world;
    auto client = webrtc.routed(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text(offer_message("v=0\r\n")));
    EXPECT_TRUE(webrtc_reply(client->read(), "error").starts_with("read the offer: "));
    ASSERT_TRUE(client->send_frame(login.port(), "after the refusal"));
    auto datagram = login.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "after the refusal");
}

TEST(WebRtcBridge, OtherTextAndASecondOfferStayProtocolErrors) {
    WebRtcBridge webrtc;
    UdpPeer login, world;
    for (bool offer_first : {false, true}) {
        SCOPED_TRACE(offer_first);
        auto client = webrtc.routed(login, world);
        ASSERT_TRUE(client);
        const auto label = label_of(client->local_port());
        if (offer_first) {
            ASSERT_TRUE(client->send_text(offer_message(OFFER)));
            EXPECT_FALSE(webrtc_reply(client->read(), "answer").empty());
        }
        ASSERT_TRUE(client->send_text(offer_first ? offer_message(OFFER) : R"({"webrtc":{"answer":"v=0"}})"));
        EXPECT_EQ(client->read().kind, WsMessage::Kind::failed) << "the connection drops without a Close";
        EXPECT_TRUE(webrtc.bridge.process->wait_for_err_line(fmt::format(
            "[{}] connection ended: [{}] post-handshake non-binary ws frame is not part of the protocol", label,
            label)))
            << webrtc.bridge.process->err();
    }
}

TEST(WebRtcBridge, ThePortAnswersOnlyTheChecksOfAnAnsweredSession) {
    WebRtcBridge webrtc;
    UdpPeer login, world, browser;
    auto client = webrtc.routed(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text(offer_message(OFFER)));
    const auto answer = webrtc_reply(client->read(), "answer");
    const auto ufrag = sdp_attribute(answer, "ice-ufrag"), pwd = sdp_attribute(answer, "ice-pwd");
    ASSERT_FALSE(ufrag.empty());

    const auto us = ufrag + ":EsAw";
    for (const auto& stray : {check(us, "wrongpasswordwrongpassword"), check("Othr:EsAw", pwd),
                              std::string("\x00\x01\x00\x00", 4), std::string("\x16\xfe\xfd", 3)}) {
        ASSERT_TRUE(browser.send_to("127.0.0.1", webrtc.webrtc_port, stray));
        EXPECT_FALSE(browser.receive(200ms)) << "no answer to a check that fails, nor to DTLS from a stranger";
    }
    ASSERT_TRUE(browser.send_to("127.0.0.1", webrtc.webrtc_port, check(us, pwd)));
    auto response = browser.receive();
    ASSERT_TRUE(response);
    const Bytes bytes(response->data.begin(), response->data.end());
    auto parsed = stun::parse_message(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, stun::BINDING_SUCCESS);
    EXPECT_TRUE(stun::verify_integrity(*parsed, pwd));
    EXPECT_TRUE(webrtc.bridge.process->wait_for_err_line(
        fmt::format("[{}] webrtc ICE connected from 127.0.0.1:{}", label_of(client->local_port()), browser.port())));

    // Once the WebSocket ends, so does the session: its checks go unanswered.
    ASSERT_TRUE(client->close());
    ASSERT_TRUE(webrtc.bridge.process->wait_for_err_line("connection closed"));
    ASSERT_TRUE(browser.send_to("127.0.0.1", webrtc.webrtc_port, check(us, pwd)));
    EXPECT_FALSE(browser.receive(300ms));
}

TEST(WebRtcBridge, ThePublicIpIsTheCandidate) {
    WebRtcBridge webrtc({"--webrtc-public-ip", "203.0.113.5"});
    UdpPeer login, world;
    auto client = webrtc.routed(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text(offer_message(OFFER)));
    const auto answer = webrtc_reply(client->read(), "answer");
    EXPECT_NE(answer.find(fmt::format("a=candidate:1 1 udp 2130706431 203.0.113.5 {} typ host", webrtc.webrtc_port)),
              std::string::npos)
        << answer;
}

TEST(WebRtcBridge, APortInUseEndsTheStartWithTheBindReport) {
    UdpPeer taken;
    const auto address = fmt::format("127.0.0.1:{}", taken.port());
    Process bridge(bridge_binary(), {{"--listen", "127.0.0.1:0", "--webrtc", address}, {}, {}, std::nullopt});
    EXPECT_EQ(bridge.wait(), 1);
    EXPECT_EQ(bridge.err(), "Error: bind webrtc " + address + "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

}  // namespace
}  // namespace wsbridge::testing
