// End to end: the real binary on loopback, a Beast WebSocket client on one
// side and real UDP sockets on the other.

#include "support/process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace wsbridge::testing {
namespace {

std::string hello(const std::string& host, std::uint16_t login, std::optional<std::uint16_t> world = std::nullopt) {
    if (!world) return fmt::format(R"({{"v":1,"host":"{}","login_port":{}}})", host, login);
    return fmt::format(R"({{"v":1,"host":"{}","login_port":{},"world_port":{}}})", host, login, *world);
}

std::string ok_reply(const std::string& ip, std::uint16_t login, std::uint16_t world) {
    return fmt::format(R"({{"v":1,"ok":true,"ip":"{}","login_port":{},"world_port":{}}})", ip, login, world);
}

std::string failure_reply(const std::string& error) {
    return fmt::format(R"({{"v":1,"ok":false,"error":"{}"}})", error);
}

class BridgeTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {}, const std::string& log = "debug") {
        bridge_ = Bridge::start(std::move(args), {{"QUILLMERE_LOG", log}});
        ASSERT_NE(bridge_.port, 0) << bridge_.process->err();
    }
    void SetUp() override { start(); }

    std::unique_ptr<WsClient> connect() {
        auto client = WsClient::connect("127.0.0.1", bridge_.port);
        EXPECT_TRUE(client);
        return client;
    }

    // A client whose handshake to the two peers succeeded.
    std::unique_ptr<WsClient> routed_client(const UdpPeer& login, const UdpPeer& world) {
        auto client = connect();
        if (!client) return nullptr;
        auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port()));
        EXPECT_EQ(reply.data, ok_reply("127.0.0.1", login.port(), world.port()));
        return client;
    }

    static std::string label(const WsClient& client) { return fmt::format("127.0.0.1:{}", client.local_port()); }

    std::optional<std::string> log_line(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
        return bridge_.process->wait_for_err_line(needle, timeout);
    }

    // Waits for the closing line and checks its exact text after the timestamp.
    void expect_closing_line(const WsClient& client, const std::string& text) {
        auto needle = fmt::format("] [{}] connection ", label(client));
        auto line = log_line(needle);
        ASSERT_TRUE(line) << bridge_.process->err();
        EXPECT_EQ(line->substr(line->find(needle) + 2), fmt::format("[{}] {}", label(client), text));
    }

    Bridge bridge_;
};

TEST_F(BridgeTest, RelaysBothWaysOnBothPorts) {
    UdpPeer login, world;
    auto client = routed_client(login, world);
    ASSERT_TRUE(client);
    auto routing = log_line("routing to");
    ASSERT_TRUE(routing);
    EXPECT_NE(routing->find(fmt::format("INFO  quillmere_wsbridge::bridge] [{}] routing to 127.0.0.1 (127.0.0.1:{} login, :{} world)",
                                        label(*client), login.port(), world.port())),
              std::string::npos)
        << *routing;

    for (UdpPeer* server : {&login, &world}) {
        SCOPED_TRACE(server->port());
        ASSERT_TRUE(client->send_frame(server->port(), "ping from client"));
        auto datagram = server->receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->data, "ping from client");
        EXPECT_EQ(datagram->from_ip, "127.0.0.1");

        ASSERT_TRUE(server->send_to("127.0.0.1", datagram->from_port, "pong from server"));
        auto message = client->read();
        ASSERT_TRUE(message.is_binary()) << message.error;
        EXPECT_EQ(message.data, frame_bytes(server->port(), "pong from server"));

        auto bound = log_line("udp socket bound to");
        ASSERT_TRUE(bound);
        EXPECT_NE(bound->find(fmt::format("udp socket bound to Some(0.0.0.0:{})", datagram->from_port)),
                  std::string::npos);
    }

    ASSERT_TRUE(client->close());
    expect_closing_line(*client, "connection closed");
    EXPECT_TRUE(log_line(fmt::format("[{}] received ws close", label(*client))));
    EXPECT_TRUE(log_line(fmt::format("DEBUG quillmere_wsbridge::bridge] [{}] ws→udp half exited: Ok(())", label(*client))));
}

TEST_F(BridgeTest, HandshakeFailuresGetAFailureReplyAndACloseWithoutStatus) {
    const std::string long_label(64, 'a');  // rejected by the resolver itself: no query leaves the machine
    struct Case {
        std::string first_message;
        std::string error;
    };
    const Case cases[] = {
        {R"({"v":2,"host":"h","login_port":9000})", "unsupported handshake version 2 (server speaks v1)"},
        {R"({"v":2,"host":"","login_port":0})", "unsupported handshake version 2 (server speaks v1)"},
        {R"({"v":1,"host":"","login_port":0})", "handshake host is empty"},
        {R"({"v":1,"host":"h","login_port":0})", "handshake login_port must be non-zero"},
        {R"({"v":1,"host":"h","login_port":9000,"world_port":9000})",
         "handshake login_port and world_port must differ (got 9000 for both)"},
        {R"({"v":1,"host":"h","login_port":65535})", "derived world_port 65536 from login_port 65535 + offset 1 is out of range"},
        {R"({"host":"h","login_port":9000})", "parse handshake JSON: missing field `v` at line 1 column 30"},
        {hello(long_label + ".example", 9000), "resolve host " + long_label + ".example: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_message);
        auto client = connect();
        ASSERT_TRUE(client);
        auto reply = client->handshake(c.first_message);
        ASSERT_TRUE(reply.is_text()) << reply.error;
        if (c.error.ends_with(": ")) {  // the resolver's own wording follows
            EXPECT_TRUE(reply.data.starts_with(failure_reply(c.error).substr(0, 27 + c.error.size()))) << reply.data;
        } else {
            EXPECT_EQ(reply.data, failure_reply(c.error));
            expect_closing_line(*client, "connection ended: " + c.error);
        }
        auto close = client->read();
        EXPECT_EQ(close.kind, WsMessage::Kind::closed) << close.error;
        EXPECT_FALSE(close.close_code);
    }
}

TEST_F(BridgeTest, FirstMessageOtherThanTextEndsTheConnection) {
    {
        auto client = connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send_frame(9000, "x"));
        auto reply = client->read();
        EXPECT_EQ(reply.data, failure_reply("first ws frame must be a text JSON handshake, got binary"));
        EXPECT_EQ(client->read().kind, WsMessage::Kind::closed);
        expect_closing_line(*client, "connection ended: first ws frame must be a text JSON handshake, got binary");
    }
    {
        auto client = connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->ping());
        auto reply = client->read();
        EXPECT_EQ(reply.data, failure_reply(R"(unexpected ws frame during handshake: Ping(\"\"))"));
        EXPECT_EQ(client->read().kind, WsMessage::Kind::closed);
        expect_closing_line(*client, R"(connection ended: unexpected ws frame during handshake: Ping(""))");
    }
    {
        auto client = connect();
        ASSERT_TRUE(client);
        client->close();
        expect_closing_line(
            *client, R"(connection ended: unexpected ws frame during handshake: Close(Some(CloseFrame { code: 1000, reason: "" })))");
    }
}

TEST_F(BridgeTest, SilentClientKeepsItsConnection) {
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_FALSE(log_line("connection ended", 500ms));
    EXPECT_EQ(client->handshake(hello("127.0.0.1", 9000)).data, ok_reply("127.0.0.1", 9000, 9001));
}

TEST_F(BridgeTest, DerivesTheWorldPortFromTheOffset) {
    struct Case {
        std::string offset_arg;
        std::uint16_t login;
        std::string expected;  // the reply
    };
    const Case cases[] = {
        {"--default-world-port-offset=1", 9000, ok_reply("127.0.0.1", 9000, 9001)},
        {"--default-world-port-offset=-1", 9000, ok_reply("127.0.0.1", 9000, 8999)},
        {"--default-world-port-offset=0", 9000, ok_reply("127.0.0.1", 9000, 9000)},
        {"--default-world-port-offset=-1", 1, failure_reply("derived world_port 0 from login_port 1 + offset -1 is out of range")},
        {"--default-world-port-offset=2147483647", 65535,
         failure_reply("derived world_port -2147418114 from login_port 65535 + offset 2147483647 is out of range")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset_arg + " " + std::to_string(c.login));
        start({c.offset_arg});
        auto client = connect();
        ASSERT_TRUE(client);
        EXPECT_EQ(client->handshake(hello("127.0.0.1", c.login)).data, c.expected);
        // null reads as absent too
        auto with_null = connect();
        ASSERT_TRUE(with_null);
        auto json = fmt::format(R"({{"v":1,"host":"127.0.0.1","login_port":{},"world_port":null}})", c.login);
        EXPECT_EQ(with_null->handshake(json).data, c.expected);
    }
}

TEST_F(BridgeTest, ResolvesHostNamesToTheFirstIpv4Address) {
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->handshake(hello("localhost", 9000, 0)).data, ok_reply("127.0.0.1", 9000, 0));
}

TEST_F(BridgeTest, ReachesAnIpv6ServerOverLoopback) {
    UdpPeer login("::1"), world("::1");
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->handshake(hello("::1", login.port(), world.port())).data, ok_reply("::1", login.port(), world.port()));
    ASSERT_TRUE(client->send_frame(world.port(), "over v6"));
    auto datagram = world.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "over v6");
    EXPECT_TRUE(log_line(fmt::format("udp socket bound to Some([::]:{})", datagram->from_port)));
    ASSERT_TRUE(world.send_to("::1", datagram->from_port, "back"));
    EXPECT_EQ(client->read().data, frame_bytes(world.port(), "back"));
}

TEST_F(BridgeTest, ClientProtocolViolationsEndTheRelay) {
    UdpPeer login, world, other;
    struct Case {
        std::string message;
        bool text;
        std::string error;  // after the label
    };
    const Case cases[] = {
        {frame_bytes(other.port(), "x"), false,
         fmt::format("ws frame destination port {} not on allowlist (login={}, world={})", other.port(), login.port(),
                     world.port())},
        {std::string(1, '\x23'), false, "decode ws frame: ws frame too short: 1 bytes (need at least 2 for port prefix)"},
        {std::string(), false, "decode ws frame: ws frame too short: 0 bytes (need at least 2 for port prefix)"},
        {frame_bytes(login.port(), std::string(4097, 'x')), false,
         "decode ws frame: ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
        {"{}", true, "post-handshake non-binary ws frame is not part of the protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto client = routed_client(login, world);
        ASSERT_TRUE(client);
        if (c.text)
            ASSERT_TRUE(client->send_text(c.message));
        else
            ASSERT_TRUE(client->send_binary({reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size()}));
        auto next = client->read();
        EXPECT_EQ(next.kind, WsMessage::Kind::failed) << "the connection drops without a Close";
        expect_closing_line(*client, fmt::format("connection ended: [{}] {}", label(*client), c.error));
        EXPECT_TRUE(log_line(fmt::format("[{}] ws→udp half exited: Err([{}] ", label(*client), label(*client))));
    }
    EXPECT_FALSE(other.receive(100ms)) << "nothing reaches a port off the allowlist";
}

TEST_F(BridgeTest, DropsStrayDatagramsAndKeepsRelaying) {
    UdpPeer login, world, third;
    auto client = routed_client(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_frame(login.port(), "hi"));
    auto first = login.receive();
    ASSERT_TRUE(first);
    auto bridge_udp = first->from_port;

    UdpPeer stranger("127.0.0.2", login.port());  // an allowed port on the wrong address
    ASSERT_TRUE(stranger.send_to("127.0.0.1", bridge_udp, "stray"));
    auto address_warning = log_line("dropping datagram from unexpected source ip");
    ASSERT_TRUE(address_warning);
    EXPECT_NE(address_warning->find(fmt::format(
                  "WARN  quillmere_wsbridge::bridge] [{}] dropping datagram from unexpected source ip 127.0.0.2: expected 127.0.0.1",
                  label(*client))),
              std::string::npos)
        << *address_warning;

    ASSERT_TRUE(third.send_to("127.0.0.1", bridge_udp, "stray"));
    auto port_warning = log_line("source port not on allowlist");
    ASSERT_TRUE(port_warning);
    EXPECT_NE(port_warning->find(fmt::format("[{}] dropping datagram from 127.0.0.1:{}: source port not on allowlist (login={}, world={})",
                                             label(*client), third.port(), login.port(), world.port())),
              std::string::npos)
        << *port_warning;
    EXPECT_EQ(bridge_.process->err().find("source port not on allowlist (login", bridge_.process->err().find("127.0.0.2")),
              bridge_.process->err().find("source port not on allowlist")) << "the address warning never doubles as a port warning";

    ASSERT_TRUE(world.send_to("127.0.0.1", bridge_udp, "real"));
    auto message = client->read();
    EXPECT_EQ(message.data, frame_bytes(world.port(), "real"));
}

// A game tick: the client sends, the server answers with several datagrams at
// once. A client that also sends acknowledges lazily, hoping to carry the ACK
// on its next frame, so a bridge that waits for that ACK between frames
// (Nagle's algorithm) delivers the burst's last datagram a delayed-ACK time
// (40 ms or more on Linux) after its first.
TEST_F(BridgeTest, BurstAfterAnIdleGapArrivesWithoutADelayedAckStall) {
    UdpPeer login, world;
    auto client = routed_client(login, world);
    ASSERT_TRUE(client);

    constexpr int BURST = 3;
    std::chrono::steady_clock::duration worst_spread{};
    for (int tick = 0; tick < 20; ++tick) {
        std::this_thread::sleep_for(10ms);  // the idle gap between ticks
        ASSERT_TRUE(client->send_frame(login.port(), "input"));
        auto input = login.receive();
        ASSERT_TRUE(input);
        for (int i = 0; i < BURST; ++i) ASSERT_TRUE(login.send_to("127.0.0.1", input->from_port, "state"));
        std::chrono::steady_clock::time_point first_arrival;
        for (int i = 0; i < BURST; ++i) {
            auto message = client->read();
            ASSERT_TRUE(message.is_binary()) << message.error;
            if (i == 0) first_arrival = std::chrono::steady_clock::now();
        }
        worst_spread = std::max(worst_spread, std::chrono::steady_clock::now() - first_arrival);
    }
    // Unstalled, a burst on loopback spreads over well under a millisecond.
    EXPECT_LT(worst_spread, 20ms) << "a frame of the burst waited for the client's ACK";
}

TEST_F(BridgeTest, SizeBoundariesInBothDirections) {
    start({}, "trace");
    UdpPeer login, world;
    auto client = routed_client(login, world);
    ASSERT_TRUE(client);

    ASSERT_TRUE(client->send_frame(login.port(), ""));  // a 2-byte message is an empty datagram
    auto empty = login.receive();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data, "");
    EXPECT_TRUE(log_line(fmt::format("TRACE quillmere_wsbridge::bridge] [{}] ws→udp 0 bytes → 127.0.0.1:{}", label(*client), login.port())));
    auto bridge_udp = empty->from_port;

    ASSERT_TRUE(client->send_frame(login.port(), std::string(4096, 'm')));
    auto largest = login.receive();
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->data.size(), 4096u);

    ASSERT_TRUE(login.send_to("127.0.0.1", bridge_udp, ""));
    EXPECT_EQ(client->read().data, frame_bytes(login.port(), ""));
    const std::string full(4096, 'd');
    ASSERT_TRUE(login.send_to("127.0.0.1", bridge_udp, full));
    auto message = client->read();
    EXPECT_EQ(message.data.size(), 4098u);
    EXPECT_EQ(message.data, frame_bytes(login.port(), full));
    EXPECT_TRUE(log_line(fmt::format("[{}] udp→ws 4096 bytes ← 127.0.0.1:{}", label(*client), login.port())));

    for (std::size_t size : {4097, 9000}) {
        SCOPED_TRACE(size);
        auto c = routed_client(login, world);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send_frame(world.port(), "open"));
        auto d = world.receive();
        ASSERT_TRUE(d);
        ASSERT_TRUE(world.send_to("127.0.0.1", d->from_port, std::string(size, 'x')));
        EXPECT_EQ(c->read().kind, WsMessage::Kind::failed);
        // The receive buffer cuts longer datagrams to 4098 bytes.
        expect_closing_line(*c, fmt::format("connection ended: [{}] encode ws frame from 127.0.0.1:{}: udp datagram {} "
                                            "bytes exceeds MAX_PACKET_BYTES=4096",
                                            label(*c), world.port(), std::min<std::size_t>(size, 4098)));
        EXPECT_TRUE(log_line(fmt::format("[{}] udp→ws half exited: Err([{}] encode ws frame from", label(*c), label(*c))));
    }
}

TEST_F(BridgeTest, PingsLeaveTheRelayRunning) {
    UdpPeer login, world;
    auto client = routed_client(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->ping());
    ASSERT_TRUE(client->send_frame(login.port(), "after ping"));
    auto datagram = login.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "after ping");
}

TEST_F(BridgeTest, ManyConnectionsEachGetOnlyTheirOwnTraffic) {
    UdpEcho login, world;
    constexpr int CLIENTS = 64, ROUNDS = 20;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        auto client = connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send_text(hello("127.0.0.1", login.port(), world.port())));
        clients.push_back(std::move(client));
    }
    for (auto& client : clients) ASSERT_TRUE(client->read().is_text());

    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < CLIENTS; ++i) {
            auto port = round % 2 ? world.port() : login.port();
            ASSERT_TRUE(clients[i]->send_frame(port, fmt::format("client {} round {}", i, round)));
        }
        for (int i = 0; i < CLIENTS; ++i) {
            auto port = round % 2 ? world.port() : login.port();
            auto message = clients[i]->read();
            ASSERT_EQ(message.data, frame_bytes(port, fmt::format("client {} round {}", i, round)));
        }
    }
}

}  // namespace
}  // namespace wsbridge::testing
