// The opt-in controls for a bridge on the open internet, against the real
// binary on loopback: each option given on the command line makes its
// control act. The controls row by row are tested in process
// (service/controls_test).

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/raw_ws.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace wsbridge::testing {
namespace {

Bridge start_bridge(std::vector<std::string> args) {
    auto bridge = Bridge::start(std::move(args), {{"QUILLMERE_LOG", "info"}});
    EXPECT_NE(bridge.port, 0) << bridge.process->err();
    return bridge;
}

// A Beast client whose handshake for `host` got `reply` (ok or failure).
std::unique_ptr<WsClient> client_with_reply(const Bridge& bridge, const std::string& host, std::uint16_t login,
                                            std::uint16_t world, const std::string& expected_reply) {
    auto client = WsClient::connect("127.0.0.1", bridge.port);
    if (!client) {
        ADD_FAILURE() << "no connection";
        return nullptr;
    }
    auto reply = client->handshake(hello(host, login, world));
    EXPECT_EQ(reply.data, expected_reply) << host << " " << reply.error;
    return client;
}

std::unique_ptr<WsClient> routed_client(const Bridge& bridge, std::uint16_t login, std::uint16_t world) {
    return client_with_reply(bridge, "127.0.0.1", login, world, ok_reply("127.0.0.1", login, world));
}

bool round_trip(WsClient& client, std::uint16_t echo_port, const std::string& payload) {
    if (!client.send_frame(echo_port, payload)) return false;
    auto message = client.read();
    return message.is_binary() && message.data == frame_bytes(echo_port, payload);
}

// Each control's options wired into the binary: given on the command line,
// the control visibly acts. What each does, row by row, is tested in process
// (service/controls_test).

TEST(ExposureWiring, TheDestinationOptionsRefuseTheHandshake) {
    UdpPeer login, world, other;
    struct Case {
        std::vector<std::string> args;
        std::uint16_t refused;  // the port the refusal names
    };
    const Case cases[] = {
        {{"--deny-dest", "private"}, login.port()},
        {{"--allow-dest", fmt::format("127.0.0.1:{}", login.port())}, world.port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto bridge = start_bridge(c.args);
        auto client =
            client_with_reply(bridge, "127.0.0.1", login.port(), world.port(),
                              failure_reply(fmt::format("destination 127.0.0.1 port {} is not allowed", c.refused)));
        ASSERT_TRUE(client);
        EXPECT_EQ(client->read().kind, WsMessage::Kind::closed);
    }
    EXPECT_FALSE(login.receive(100ms)) << "a refused destination was sent a datagram";
}

TEST(ExposureWiring, TheOriginAndCapOptionsRefuseTheUpgrade) {
    UdpEcho echo, world;
    struct Case {
        std::vector<std::string> args;
        bool one_open_first;  // a routed client holds a place before the refused one
        std::string status;
    };
    const Case cases[] = {
        {{"--allow-origin", "https://game.example"}, false, "HTTP/1.1 403 Forbidden"},
        {{"--max-connections", "1"}, true, "HTTP/1.1 503 Service Unavailable"},
        {{"--max-connections-per-ip", "1"}, true, "HTTP/1.1 429 Too Many Requests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto bridge = start_bridge(c.args);
        std::unique_ptr<WsClient> holder;
        if (c.one_open_first) {
            holder = routed_client(bridge, echo.port(), world.port());
            ASSERT_TRUE(holder);
        }
        auto refused = RawWsClient::connect(bridge.port);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->upgrade_status({}), c.status);
        EXPECT_TRUE(refused->wait_closed());
        if (holder) {
            EXPECT_TRUE(round_trip(*holder, echo.port(), "holding the place"));
        }
    }
}

TEST(ExposureWiring, TheTimeoutOptionsEndSilentConnections) {
    UdpEcho echo, world;
    {
        auto bridge = start_bridge({"--handshake-timeout", "1"});
        auto upgraded = RawWsClient::connect(bridge.port);
        ASSERT_TRUE(upgraded && upgraded->upgrade());
        auto reply = upgraded->read_frame(20s);
        ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
        EXPECT_EQ(reply->payload, failure_reply("handshake timed out after 1s"));
    }
    {
        auto bridge = start_bridge({"--idle-timeout", "1"});
        auto quiet = routed_client(bridge, echo.port(), world.port());
        ASSERT_TRUE(quiet);
        auto closed = quiet->read(20s);
        ASSERT_EQ(closed.kind, WsMessage::Kind::closed) << closed.error;
        EXPECT_EQ(closed.close_code, 1001);
    }
}

TEST(ExposureWiring, TheRateAndWarningOptionsBoundDatagramsAndLines) {
    UdpPeer server, world, stranger;
    auto bridge = start_bridge({"--max-datagram-rate", "1/1", "--max-warnings-per-second", "1"});
    auto client = routed_client(bridge, server.port(), world.port());
    ASSERT_TRUE(client);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->send_frame(server.port(), fmt::format("flood {}", i)));
    auto first = server.receive();
    ASSERT_TRUE(first);
    int received = 1;
    while (server.receive(1s)) ++received;
    EXPECT_LT(received, 10) << "the rate let the flood through";
    EXPECT_TRUE(bridge.process->wait_for_err_line("over the client datagram rate"));

    const auto label = label_of(client->local_port());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(stranger.send_to("127.0.0.1", first->from_port, "spray"));
    EXPECT_TRUE(bridge.process->wait_for_err_line(fmt::format("[{}] suppressed ", label), 20s))
        << "the warnings were not held back";
}

TEST(ExposureWiring, TheProxyOptionsNameTheClient) {
    struct Case {
        std::vector<std::string> args;
        std::string header, request_headers;
        std::string label;
    };
    const Case cases[] = {
        {{"--trust-proxy", "127.0.0.1"}, "", "X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
        {{"--trust-proxy", "127.0.0.1", "--proxy-protocol"},
         "PROXY TCP4 203.0.113.7 127.0.0.1 51000 8080\r\n",
         "",
         "203.0.113.7:51000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto bridge = start_bridge(c.args);
        auto client = RawWsClient::connect(bridge.port);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->upgrade_status(c.request_headers, 5s, c.header), "HTTP/1.1 101 Switching Protocols");
        EXPECT_TRUE(bridge.process->wait_for_err_line(
            fmt::format("[{}] accepted via proxy {}; upgrading to ws", c.label, label_of(client->local_port()))));
    }
}

}  // namespace
}  // namespace wsbridge::testing
