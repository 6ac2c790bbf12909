// The connection, in process: the WebSocket upgrade, the handshake and its
// two replies, and the closing line, against the real accept loop.

#include "support/bridge_harness.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <thread>

namespace wsbridge::testing {
namespace {

// The error text of a failure reply; a description of what came instead.
std::string reply_error(const std::string& reply) {
    boost::system::error_code ec;
    auto json = boost::json::parse(reply, ec);
    if (ec || !json.is_object() || !json.as_object().contains("error")) return "<not a failure reply: " + reply + ">";
    return std::string(json.as_object().at("error").as_string());
}

class ConnectionTest : public ::testing::Test {
protected:
    BridgeHarness bridge_;
};

// A failed handshake is answered with one text frame holding the failure
// reply, then one Close frame with no status code, and the bridge ends the
// connection; the error text in the reply is the one the closing line shows.
// A Close as the first message is the exception: the WebSocket layer answers
// it with its own Close (status 1000) and ends the stream before the bridge
// sees it, so the failure reply has nowhere to go; the task ends when the
// client has closed its side as well.
TEST_F(ConnectionTest, FailedHandshakesGetAFailureReplyThenACloseWithoutStatus) {
    const std::string long_label(64, 'a');  // the resolver refuses it itself: no query leaves the machine
    struct Case {
        FrameSpec first;  // the client's first frame
        std::string payload;
        std::string error;            // the reply's error and the closing line's text
        bool resolver_words = false;  // the resolver's own wording follows `error`
        bool layer_closes = false;    // the layer's Close comes back instead of the failure reply
    };
    const Case cases[] = {
        {FrameSpec(opcode::text), R"({"v":2,"host":"h","login_port":9000})",
         "unsupported handshake version 2 (server speaks v1)"},
        // The checks run in order: the version comes before the empty host.
        {FrameSpec(opcode::text), R"({"v":2,"host":"","login_port":0})",
         "unsupported handshake version 2 (server speaks v1)"},
        {FrameSpec(opcode::text), R"({"v":1,"host":"","login_port":0})", "handshake host is empty"},
        {FrameSpec(opcode::text), R"({"v":1,"host":"h","login_port":0})", "handshake login_port must be non-zero"},
        {FrameSpec(opcode::text), R"({"v":1,"host":"h","login_port":9000,"world_port":9000})",
         "handshake login_port and world_port must differ (got 9000 for both)"},
        {FrameSpec(opcode::text), R"({"v":1,"host":"h","login_port":65535})",
         "derived world_port 65536 from login_port 65535 + offset 1 is out of range"},
        {FrameSpec(opcode::text), R"({"host":"h","login_port":9000})",
         "parse handshake JSON: missing field `v` at line 1 column 30"},
        {FrameSpec(opcode::text), hello(long_label + ".example", 9000),
         "resolve host " + long_label + ".example: ", true},
        // First messages of other kinds.
        {FrameSpec(opcode::binary), frame_bytes(9000, "x"), "first ws frame must be a text JSON handshake, got binary"},
        {FrameSpec(opcode::ping), "", R"(unexpected ws frame during handshake: Ping(""))"},
        {FrameSpec(opcode::ping), "tick", R"(unexpected ws frame during handshake: Ping("tick"))"},
        {FrameSpec(opcode::close), "", "unexpected ws frame during handshake: Close(None)", false, true},
        {FrameSpec(opcode::close), std::string("\x03\xe8", 2),  // status 1000, no reason
         R"(unexpected ws frame during handshake: Close(Some(CloseFrame { code: 1000, reason: "" })))", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.payload));
        auto client = bridge_.connect_raw();
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->upgrade());
        ASSERT_TRUE(client->send(c.first, c.payload));

        auto reply = client->read_frame();
        // The layer answers a Ping by itself; that Pong may come first.
        if (c.first.opcode == opcode::ping && reply.is_frame() && reply->opcode == opcode::pong) {
            EXPECT_EQ(reply->payload, c.payload);
            reply = client->read_frame();
        }
        ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
        EXPECT_TRUE(reply->fin);
        if (c.layer_closes) {
            EXPECT_EQ(reply->opcode, opcode::close);
            EXPECT_EQ(reply->payload, std::string("\x03\xe8", 2)) << "the layer's Close: status 1000, no reason";
            EXPECT_EQ(to_string(client->read_frame().status), "ended") << "nothing follows the Close";
            // The layer's teardown waits for the client's end of the stream.
            const auto port = client->local_port();
            client->close();
            EXPECT_EQ(bridge_.closing(port), "connection ended: " + c.error);
            continue;
        }
        EXPECT_EQ(reply->opcode, opcode::text);
        const auto error = reply_error(reply->payload);
        if (c.resolver_words) {
            EXPECT_TRUE(error.starts_with(c.error)) << error;
            EXPECT_GT(error.size(), c.error.size()) << "the resolver's message follows";
        } else {
            EXPECT_EQ(reply->payload, failure_reply(c.error));
        }

        auto close = client->read_frame();
        ASSERT_TRUE(close.is_frame()) << to_string(close.status);
        EXPECT_TRUE(close->fin);
        EXPECT_EQ(close->opcode, opcode::close);
        EXPECT_EQ(close->payload, "") << "a Close without status code or reason";
        EXPECT_EQ(to_string(client->read_frame().status), "ended") << "nothing follows the Close";
        EXPECT_EQ(bridge_.closing(client->local_port()), "connection ended: " + error);
    }
}

TEST_F(ConnectionTest, SuccessReplyNamesTheRouteAndTheLogFollowsIt) {
    auto client = bridge_.connect();
    ASSERT_TRUE(client);
    const auto label = label_of(client->local_port());
    auto reply = client->handshake(hello("127.0.0.1", 9000, 9100));
    ASSERT_TRUE(reply.is_text()) << reply.error;
    EXPECT_EQ(reply.data, ok_reply("127.0.0.1", 9000, 9100));

    struct Case {
        std::string text;  // after the label
        logging::Level level;
    };
    const Case lines[] = {
        {"accepted; upgrading to ws", logging::Level::info},
        {"routing to 127.0.0.1 (127.0.0.1:9000 login, :9100 world)", logging::Level::info},
        {"udp socket bound to Some(0.0.0.0:", logging::Level::info},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.text);
        auto line = bridge_.line_about(client->local_port(), l.text);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, l.level);
        if (!l.text.ends_with(':')) {  // else the port the system chose follows
            EXPECT_EQ(line->message, fmt::format("[{}] {}", label, l.text));
        }
    }
    EXPECT_EQ(bridge_.lines_with(client->local_port(), "connection ").size(), 0u) << "the connection is still open";
}

// The derivation itself is the handshake's own table; this is the wiring:
// the configured offset, not the default one, reaches the connection.
TEST(ConnectionWiring, TheConfiguredOffsetDerivesTheWorldPort) {
    BridgeHarness bridge(BridgeHarness::config({"--default-world-port-offset=-1"}));
    auto client = bridge.connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->handshake(hello("127.0.0.1", 9000)).data, ok_reply("127.0.0.1", 9000, 8999));
}

TEST_F(ConnectionTest, ResolvesHostNamesToTheFirstIpv4Address) {
    auto client = bridge_.connect();
    ASSERT_TRUE(client);
    // An explicit world port of 0 is taken as it is.
    EXPECT_EQ(client->handshake(hello("localhost", 9000, 0)).data, ok_reply("127.0.0.1", 9000, 0));
}

// Nothing in the bridge times a client out: there is no read deadline before
// the upgrade or before the handshake. A timer in either phase shorter than
// the silence here (an added deadline, or the WebSocket layer's own timeouts
// switched on) would end the task; the test would see the task let go of its
// configuration handle and a closing line. The connection must then still
// take its handshake.
TEST_F(ConnectionTest, SilentClientKeepsItsConnectionAndItsTask) {
    constexpr auto SILENCE = 1500ms;
    struct Case {
        std::string phase;
        bool upgraded;  // silent after the upgrade rather than before it
    };
    const Case cases[] = {{"before the upgrade", false}, {"before the handshake", true}};
    struct Silent {
        WatchedConnection watched;
        std::unique_ptr<RawWsClient> client;
    };
    std::vector<Silent> silent;  // all sit silent at the same time
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        Silent s{bridge_.watch_one(), nullptr};
        s.client = bridge_.connect_raw(s.watched.port);
        ASSERT_TRUE(s.client);
        if (c.upgraded) {
            ASSERT_TRUE(s.client->upgrade());
        }
        ASSERT_TRUE(bridge_.line_about(s.client->local_port(), "accepted; upgrading to ws"));
        silent.push_back(std::move(s));
    }
    std::this_thread::sleep_for(SILENCE);
    for (std::size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE(cases[i].phase);
        auto& [watched, client] = silent[i];
        EXPECT_TRUE(watched.task_holds_config()) << "the connection task ended during the silence";
        EXPECT_EQ(bridge_.closing(client->local_port(), 0ms), "<no closing line>");
        if (!cases[i].upgraded) {
            ASSERT_TRUE(client->upgrade());
        }
        ASSERT_TRUE(client->send(FrameSpec(opcode::text), hello("127.0.0.1", 9000)));
        auto reply = client->read_frame();
        ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
        EXPECT_EQ(reply->payload, ok_reply("127.0.0.1", 9000, 9001));
        EXPECT_FALSE(watched.task_holds_config()) << "the task lets go of the configuration after the handshake";
    }
}

}  // namespace
}  // namespace wsbridge::testing
