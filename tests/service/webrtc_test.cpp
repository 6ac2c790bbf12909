// The WebRTC path (--webrtc) in process, through the real accept loop and the
// real WebRTC port: what a client's text messages get, that the port answers
// only the checks of an answered session, and a browser stand-in (a DTLS
// client with an SCTP association of its own) that opens the data channel,
// carries datagrams over it both ways, and sees the WebSocket take over when
// the channel ends. The set-up with a real browser is in the browser suite.

#include "support/bridge_harness.hpp"
#include "support/dtls_client.hpp"
#include "support/fixture.hpp"
#include "support/webrtc_peer_fixture.hpp"

#include "webrtc/sctp_association.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

namespace wsbridge::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string OFFER = browser_offer(CertificateFingerprint{0xD2, 0xFA, 0x0E, 0xC3});

std::string as_text(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}
Bytes as_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string check(std::string_view username, std::string_view pwd) {
    return as_text(connectivity_check(username, pwd));
}

// The WebRTC reply's member `key`, or empty when the reply is not one.
std::string webrtc_reply(const WsMessage& message, std::string_view key) {
    if (!message.is_text()) return {};
    const auto reply = boost::json::parse(message.data);
    const auto* found = reply.at("webrtc").as_object().if_contains(key);
    return found ? std::string(found->as_string()) : std::string();
}

class WebRtcTest : public ::testing::Test {
protected:
    explicit WebRtcTest(std::vector<std::string> extra = {}) : bridge_(config_with(std::move(extra))) {}

    static Config config_with(std::vector<std::string> extra) {
        std::vector<std::string> args{"--webrtc", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return BridgeHarness::config(std::move(args));
    }

    // A client whose handshake got the success reply that offers WebRTC.
    std::unique_ptr<WsClient> routed(const UdpPeer& login, const UdpPeer& world) {
        auto client = bridge_.connect();
        if (!client) return nullptr;
        auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port()));
        auto offering = ok_reply("127.0.0.1", login.port(), world.port());
        offering.insert(offering.size() - 1, R"(,"webrtc":true)");
        EXPECT_EQ(reply.data, offering);
        return client;
    }

    BridgeHarness bridge_;
};

TEST_F(WebRtcTest, AnswersTheOfferAndKeepsRelayingOverTheWebSocket) {
    ASSERT_NE(bridge_.webrtc_port(), 0);
    UdpPeer login, world;
    auto client = routed(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text(offer_message(OFFER)));
    const auto answer = webrtc_reply(client->read(), "answer");
    EXPECT_NE(answer.find("a=ice-lite\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(fmt::format("a=candidate:1 1 udp 2130706431 127.0.0.1 {} typ host", bridge_.webrtc_port())),
              std::string::npos)
        << answer;
    EXPECT_TRUE(bridge_.line_about(
        client->local_port(), fmt::format("webrtc offer answered; candidate 127.0.0.1:{}", bridge_.webrtc_port())));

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

TEST_F(WebRtcTest, RefusesAnOfferItCannotAnswerAndTheWebSocketGoesOn) {
    UdpPeer login, world;
    auto client = routed(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text(offer_message("v=0\r\n")));
    EXPECT_TRUE(webrtc_reply(client->read(), "error").starts_with("read the offer: "));
    EXPECT_TRUE(bridge_.line_about(client->local_port(), "webrtc offer refused: read the offer: "));
    ASSERT_TRUE(client->send_frame(login.port(), "after the refusal"));
    auto datagram = login.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "after the refusal");
}

TEST_F(WebRtcTest, OtherTextAndASecondOfferStayProtocolErrors) {
    UdpPeer login, world;
    for (bool offer_first : {false, true}) {
        SCOPED_TRACE(offer_first);
        auto client = routed(login, world);
        ASSERT_TRUE(client);
        const auto label = label_of(client->local_port());
        if (offer_first) {
            ASSERT_TRUE(client->send_text(offer_message(OFFER)));
            EXPECT_FALSE(webrtc_reply(client->read(), "answer").empty());
        }
        ASSERT_TRUE(client->send_text(offer_first ? offer_message(OFFER) : R"({"webrtc":{"answer":"v=0"}})"));
        EXPECT_EQ(client->read().kind, WsMessage::Kind::failed) << "the connection drops without a Close";
        EXPECT_EQ(bridge_.closing(client->local_port()),
                  fmt::format("connection ended: [{}] post-handshake non-binary ws frame is not part of the protocol",
                              label));
    }
}

TEST_F(WebRtcTest, ThePortAnswersOnlyTheChecksOfAnAnsweredSession) {
    UdpPeer login, world, browser;
    auto client = routed(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text(offer_message(OFFER)));
    const auto answer = webrtc_reply(client->read(), "answer");
    const auto ufrag = sdp_attribute(answer, "ice-ufrag"), pwd = sdp_attribute(answer, "ice-pwd");
    ASSERT_FALSE(ufrag.empty());

    const auto us = ufrag + ":EsAw";
    for (const auto& stray : {check(us, "wrongpasswordwrongpassword"), check("Othr:EsAw", pwd),
                              std::string("\x00\x01\x00\x00", 4), std::string("\x16\xfe\xfd", 3)}) {
        ASSERT_TRUE(browser.send_to("127.0.0.1", bridge_.webrtc_port(), stray));
        EXPECT_FALSE(browser.receive(200ms)) << "no answer to a check that fails, nor to DTLS from a stranger";
    }
    ASSERT_TRUE(browser.send_to("127.0.0.1", bridge_.webrtc_port(), check(us, pwd)));
    auto response = browser.receive();
    ASSERT_TRUE(response);
    const auto bytes = as_bytes(response->data);  // the parsed message refers into it
    auto parsed = stun::parse_message(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, stun::BINDING_SUCCESS);
    EXPECT_TRUE(stun::verify_integrity(*parsed, pwd));
    EXPECT_TRUE(bridge_.line_about(client->local_port(),
                                   fmt::format("webrtc ICE connected from 127.0.0.1:{}", browser.port())));

    // Once the WebSocket ends, so does the session: its checks go unanswered.
    ASSERT_TRUE(client->close());
    ASSERT_EQ(bridge_.closing(client->local_port()), "connection closed");
    ASSERT_TRUE(browser.send_to("127.0.0.1", bridge_.webrtc_port(), check(us, pwd)));
    EXPECT_FALSE(browser.receive(300ms));
}

class WebRtcPublicIpTest : public WebRtcTest {
protected:
    WebRtcPublicIpTest() : WebRtcTest({"--webrtc-public-ip", "203.0.113.5"}) {}
};

TEST_F(WebRtcPublicIpTest, ThePublicIpIsTheCandidate) {
    UdpPeer login, world;
    auto client = routed(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text(offer_message(OFFER)));
    const auto answer = webrtc_reply(client->read(), "answer");
    EXPECT_NE(answer.find(fmt::format("a=candidate:1 1 udp 2130706431 203.0.113.5 {} typ host", bridge_.webrtc_port())),
              std::string::npos)
        << answer;
}

// ---------------------------------------------------------------------------
// The data channel, with a browser stand-in.

// The browser's side of one peer connection: a DTLS client on a UDP socket of
// its own, and once DTLS is up an SCTP association over it. The association
// lives on the bridge's listener thread, which runs usrsctp's timers for
// every association in the process: the bridge's timer tick drives its
// timers too, on the thread that uses it.
class BrowserStandIn {
public:
    explicit BrowserStandIn(BridgeHarness& bridge) : bridge_(bridge) {}
    ~BrowserStandIn() {
        bridge_.on_listener_thread([this] { association_.reset(); });
    }

    const CertificateFingerprint& fingerprint() const { return dtls_.fingerprint(); }
    SctpState state() {
        return bridge_.on_listener_thread([this] { return association_ ? association_->state() : SctpState::closed; });
    }

    // Passes the check the answer's credentials make, then runs the DTLS
    // handshake; whether both finished.
    bool connect(const std::string& answer) {
        const auto ufrag = sdp_attribute(answer, "ice-ufrag"), pwd = sdp_attribute(answer, "ice-pwd");
        send(as_bytes(check(ufrag + ":" + std::string(BROWSER_UFRAG), pwd)));
        auto response = udp_.receive();
        if (!response || !stun::parse_message(as_bytes(response->data))) return false;
        for (const auto& datagram : dtls_.step()) send(datagram);
        const auto deadline = Clock::now() + 30s;  // a handshake under a sanitizer on a loaded machine
        while (!dtls_.connected() && Clock::now() < deadline) {
            auto datagram = udp_.receive(100ms);
            if (!datagram) continue;
            for (const auto& reply : dtls_.deliver(as_bytes(datagram->data))) send(reply);
        }
        return dtls_.connected();
    }

    // Starts the association, and exchanges packets until the channel is open
    // (the bridge starts its own side once DTLS is up).
    bool open_channel() {
        bridge_.on_listener_thread([this] {
            auto association = SctpAssociation::connect(5000, 5000);
            EXPECT_TRUE(association) << fmt::format("{:#}", association.error());
            if (association) association_.emplace(std::move(*association));
        });
        return exchange_until([this] { return association_ && association_->state() == SctpState::open; });
    }

    void send_on_channel(const std::string& message) {
        const auto sent =
            bridge_.on_listener_thread([&] { return static_cast<bool>(association_->send(as_bytes(message))); });
        EXPECT_TRUE(sent);
        exchange_until([] { return true; });
    }

    // The channel's next message; empty after a deadline with none.
    std::optional<std::string> read_from_channel() {
        exchange_until([this] { return !messages_.empty(); });
        if (messages_.empty()) return std::nullopt;
        auto message = std::move(messages_.front());
        messages_.erase(messages_.begin());
        return message;
    }

    // Ends the association with an ABORT, as a closing browser tab does.
    void abort_channel() {
        bridge_.on_listener_thread([this] { association_->abort(); });
        exchange_until([] { return true; });
    }

private:
    void send(const Bytes& datagram) {
        EXPECT_TRUE(udp_.send_to("127.0.0.1", bridge_.webrtc_port(), as_text(datagram)));
    }

    // Moves packets both ways (the association's out through DTLS, the
    // bridge's in through DTLS to the association) until `done`, checked on
    // the listener's thread, holds or a deadline passes; whether it held.
    template <class Done>
    bool exchange_until(Done done) {
        const auto deadline = Clock::now() + 30s;  // a handshake under a sanitizer on a loaded machine
        for (;;) {
            auto [packets, finished] = bridge_.on_listener_thread([&] {
                std::vector<Datagram> out;
                if (association_) {
                    out = association_->take_outgoing();
                    for (auto& message : association_->take_messages())
                        messages_.emplace_back(message.begin(), message.end());
                }
                return std::pair{std::move(out), done()};
            });
            for (const auto& packet : packets)
                for (const auto& record : dtls_.write(packet)) send(record);
            if (finished || Clock::now() > deadline) return finished;
            if (auto datagram = udp_.receive(20ms)) {
                for (const auto& reply : dtls_.deliver(as_bytes(datagram->data))) send(reply);
                auto received = std::exchange(dtls_.received, {});
                bridge_.on_listener_thread([&] {
                    if (!association_) return;
                    for (const auto& packet : received) association_->receive(packet);
                });
            }
        }
    }

    BridgeHarness& bridge_;
    UdpPeer udp_;
    DtlsClient dtls_;
    std::optional<SctpAssociation> association_;  // touched on the listener's thread only
    std::vector<std::string> messages_;           // likewise, until read_from_channel takes them
};

TEST_F(WebRtcTest, TheDataChannelCarriesDatagramsBothWaysAndTheWebSocketTakesOverWhenItEnds) {
    UdpPeer login, world;
    auto client = routed(login, world);
    ASSERT_TRUE(client);
    const auto port = client->local_port();
    BrowserStandIn browser(bridge_);
    ASSERT_TRUE(client->send_text(offer_message(browser_offer(browser.fingerprint()))));
    const auto answer = webrtc_reply(client->read(), "answer");
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(browser.connect(answer));
    EXPECT_TRUE(bridge_.line_about(port, "webrtc DTLS connected (DTLS 1.2)"));
    ASSERT_TRUE(browser.open_channel());
    ASSERT_TRUE(bridge_.line_about(port, "webrtc data channel open"));

    // Over the channel both ways, on both ports, byte for byte.
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    struct Case {
        UdpPeer* server;
        std::string payload;
    };
    const Case cases[] = {{&login, "to login"}, {&world, every_byte}, {&login, ""}};
    std::uint16_t relay_port = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.size());
        browser.send_on_channel(frame_bytes(c.server->port(), c.payload));
        auto out = c.server->receive();
        ASSERT_TRUE(out) << "the channel's datagram did not reach the server";
        EXPECT_EQ(out->data, c.payload);
        relay_port = out->from_port;
        ASSERT_TRUE(c.server->send_to("127.0.0.1", relay_port, "back:" + c.payload));
        EXPECT_EQ(browser.read_from_channel(), frame_bytes(c.server->port(), "back:" + c.payload));
    }
    // The WebSocket goes on beside the channel, in the client's direction.
    ASSERT_TRUE(client->send_frame(world.port(), "over the websocket"));
    auto beside = world.receive();
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->data, "over the websocket");

    // The channel ends: the server's datagrams go back over the WebSocket,
    // and the first there is the one after the end, so none of the earlier
    // ones went that way.
    browser.abort_channel();
    ASSERT_TRUE(bridge_.line_about(port, "webrtc data channel closed; datagrams go over the WebSocket"));
    EXPECT_EQ(browser.state(), SctpState::closed);
    ASSERT_TRUE(world.send_to("127.0.0.1", relay_port, "after the channel"));
    auto message = client->read();
    ASSERT_TRUE(message.is_binary()) << message.error;
    EXPECT_EQ(message.data, frame_bytes(world.port(), "after the channel"));
    ASSERT_TRUE(client->send_frame(login.port(), "still relaying"));
    auto after = login.receive();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->data, "still relaying");
    EXPECT_EQ(bridge_.lines_with(port, "connection ").size(), 0u) << "the connection ended with the channel";
}

}  // namespace
}  // namespace wsbridge::testing
