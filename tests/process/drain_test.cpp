// The graceful drain (--drain-timeout), against the real binary on loopback:
// on SIGTERM the listener closes, open relays run on until the deadline, then
// each gets a Close (1001) and the process exits 0.

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/raw_ws.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <thread>

namespace wsbridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

class DrainTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> args) {
        bridge_ = Bridge::start(std::move(args), {{"QUILLMERE_LOG", "info"}});
        ASSERT_NE(bridge_.port, 0) << bridge_.process->err();
    }

    std::unique_ptr<WsClient> routed_client() {
        auto client = WsClient::connect("127.0.0.1", bridge_.port);
        if (!client) return nullptr;
        auto reply = client->handshake(hello("127.0.0.1", login_.port(), world_.port()));
        EXPECT_EQ(reply.data, ok_reply("127.0.0.1", login_.port(), world_.port())) << reply.error;
        return client;
    }

    bool round_trip(WsClient& client, const std::string& payload) {
        if (!client.send_frame(login_.port(), payload)) return false;
        auto message = client.read();
        return message.data == frame_bytes(login_.port(), payload);
    }

    UdpEcho login_, world_;
    Bridge bridge_;
};

TEST_F(DrainTest, RelaysRunOnUntilTheDeadlineThenGetAGoingAwayClose) {
    start({"--drain-timeout", "2"});
    auto first = routed_client();
    auto second = routed_client();
    ASSERT_TRUE(first && second);
    // Still in its handshake when the process exits: cut then, with the rest
    // of the process.
    auto silent = RawWsClient::connect(bridge_.port);
    ASSERT_TRUE(silent && silent->upgrade());

    const auto signalled = Clock::now();
    bridge_.process->kill(SIGTERM);
    ASSERT_TRUE(bridge_.process->wait_for_err_line("SIGTERM: stopped accepting; draining 3 connections for up to 2s"));
    EXPECT_FALSE(WsClient::connect("127.0.0.1", bridge_.port, 1s)) << "a new connection was accepted while draining";
    EXPECT_TRUE(round_trip(*first, "during the drain"));
    EXPECT_TRUE(round_trip(*second, "during the drain"));

    for (auto* client : {first.get(), second.get()}) {
        auto closed = client->read(5s);
        ASSERT_EQ(closed.kind, WsMessage::Kind::closed) << closed.error;
        EXPECT_EQ(closed.close_code, 1001);
    }
    EXPECT_GE(Clock::now() - signalled, 1900ms);
    auto status = bridge_.process->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << bridge_.process->err();
    auto lines = bridge_.process->err_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("drained: 3 connections closed")) << lines.back();
    EXPECT_TRUE(silent->wait_closed());
    EXPECT_TRUE(bridge_.process->wait_for_err_line(
        fmt::format("[{0}] connection ended: [{0}] going away: the bridge is draining", label_of(first->local_port())),
        0ms));
}

TEST_F(DrainTest, EndsAsSoonAsTheLastConnectionHasGone) {
    start({"--drain-timeout", "30"});
    auto client = routed_client();
    ASSERT_TRUE(client);
    bridge_.process->kill(SIGINT);
    ASSERT_TRUE(bridge_.process->wait_for_err_line("SIGINT: stopped accepting; draining 1 connections for up to 30s"));
    EXPECT_TRUE(round_trip(*client, "still here"));
    ASSERT_TRUE(client->close());
    auto status = bridge_.process->wait(5s);
    ASSERT_TRUE(status) << "the drain waited for its deadline with nobody left";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(bridge_.process->err_lines().back().ends_with("drained: 1 connections closed"));
}

TEST_F(DrainTest, ASecondSignalEndsTheProcessAtOnce) {
    start({"--drain-timeout", "30"});
    auto client = routed_client();
    ASSERT_TRUE(client);
    bridge_.process->kill(SIGTERM);
    ASSERT_TRUE(bridge_.process->wait_for_err_line("stopped accepting"));
    bridge_.process->kill(SIGTERM);
    auto status = bridge_.process->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGTERM);
    EXPECT_EQ(bridge_.process->err().find("drained:"), std::string::npos);
}

TEST_F(DrainTest, WithoutTheOptionASignalEndsTheProcessAtOnce) {
    start({});
    auto client = routed_client();
    ASSERT_TRUE(client);
    bridge_.process->kill(SIGTERM);
    auto status = bridge_.process->wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGTERM);
    EXPECT_EQ(bridge_.process->err().find("stopped accepting"), std::string::npos);
}

}  // namespace
}  // namespace wsbridge::testing
