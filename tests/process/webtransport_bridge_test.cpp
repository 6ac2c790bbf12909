// The WebTransport port (--webtransport) wired into the binary: the start-up
// line names the bound port and the certificate made at start-up, which the
// handshake reply offers by its hash, and a port in
// use or an address not on this host ends the start with the bind report.
// What the reply holds connection by connection is tested in process
// (service/webtransport_test). A session opened with the tests' own QUIC and
// HTTP/3 client carries the relay's frames both ways, its token admits it
// once, and when it ends the server's datagrams go over the WebSocket again.

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/webtransport_offer.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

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

// The relay's frame: the server's port, big-endian, then the datagram.
std::vector<std::uint8_t> frame(std::uint16_t port, std::string_view payload) {
    std::vector<std::uint8_t> bytes(2 + payload.size());
    bytes[0] = static_cast<std::uint8_t>(port >> 8);
    bytes[1] = static_cast<std::uint8_t>(port & 0xff);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 2);
    return bytes;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The next datagram the session carries, waiting for it up to 20 s.
std::optional<std::vector<std::uint8_t>> next_session_datagram(test::WebTransportUdpClient& session) {
    std::vector<std::vector<std::uint8_t>> arrived;
    session.run_until(
        [&] {
            for (auto& datagram : session.take_datagrams()) arrived.push_back(std::move(datagram));
            return !arrived.empty();
        },
        std::chrono::seconds(20));
    if (arrived.empty()) return std::nullopt;
    return arrived.front();
}

TEST(WebTransportBridge, ASessionCarriesTheRelayUntilItEndsThenTheWebSocketDoes) {
    auto bridge = Bridge::start({"--webtransport", "127.0.0.1:0"});
    ASSERT_TRUE(bridge.process->wait_for_err_line("webtransport listening on udp://")) << bridge.process->err();
    UdpPeer login, world;
    auto client = WsClient::connect("127.0.0.1", bridge.port);
    ASSERT_TRUE(client);
    const auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port())).data;
    auto offer = test::read_webtransport_offer(reply);
    ASSERT_TRUE(offer) << fmt::format("{:#}", offer.error());
    auto options = test::session_options(*offer);
    ASSERT_TRUE(options) << fmt::format("{:#}", options.error());
    auto session = test::WebTransportUdpClient::start(*options);
    ASSERT_TRUE(session) << fmt::format("{:#}", session.error());
    auto opened = (*session)->open(std::chrono::seconds(20));
    ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error()) << "\n" << bridge.process->err();
    ASSERT_TRUE(bridge.process->wait_for_err_line("webtransport session open")) << bridge.process->err();

    // Client to server over the session, to each of the two ports; server to
    // client over the session, the frame naming the port it came from.
    for (auto* server : {&login, &world}) {
        const std::string out = fmt::format("to {}", server->port());
        ASSERT_TRUE((*session)->send_datagram(frame(server->port(), out)));
        auto got = server->receive();
        ASSERT_TRUE(got) << bridge.process->err();
        EXPECT_EQ(got->data, out);
        const std::string back = fmt::format("from {}", server->port());
        ASSERT_TRUE(server->send_to(got->from_ip, got->from_port, back));
        auto answer = next_session_datagram(**session);
        ASSERT_TRUE(answer) << bridge.process->err();
        EXPECT_EQ(text_of(*answer), text_of(frame(server->port(), back)));
    }

    // The token admitted one session: a second one naming it is refused.
    auto again = test::WebTransportUdpClient::start(*options);
    ASSERT_TRUE(again);
    auto refused = (*again)->open(std::chrono::seconds(20));
    ASSERT_FALSE(refused);
    EXPECT_NE(fmt::format("{:#}", refused.error()).find("status 404"), std::string::npos)
        << fmt::format("{:#}", refused.error());

    // The session ends: the server's datagrams go over the WebSocket again.
    (*session)->end_session();
    (*session)->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(bridge.process->wait_for_err_line("webtransport session closed; datagrams go over the WebSocket"))
        << bridge.process->err();
    ASSERT_TRUE(client->send_frame(login.port(), "over the websocket"));
    auto got = login.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "over the websocket");
    ASSERT_TRUE(login.send_to(got->from_ip, got->from_port, "back over the websocket"));
    auto message = client->read();
    ASSERT_TRUE(message.is_binary()) << message.error;
    EXPECT_EQ(message.data, text_of(frame(login.port(), "back over the websocket")));
    EXPECT_TRUE(client->close());
}

}  // namespace
}  // namespace wsbridge::testing
