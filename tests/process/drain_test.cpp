// The graceful drain (--drain-timeout), against the real binary on loopback:
// what the stop signals do with the option and without it. The drain itself
// is tested in process (service/drain_test).

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace wsbridge::testing {
namespace {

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

// The option's wiring: either stop signal starts the drain with its line, the
// relay runs on and gets its going-away Close, the process exits 0 with the
// count. The drain row by row is in process (service/drain_test). The drain
// window is long enough for a round trip on a loaded machine under a
// sanitizer; the waits after it are longer still.
TEST_F(DrainTest, AStopSignalDrainsTheRelaysAndTheProcessExitsZero) {
    struct Case {
        int signal;
        std::string name;
    };
    for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(c.name);
        start({"--drain-timeout", "10"});
        auto client = routed_client();
        ASSERT_TRUE(client);
        bridge_.process->kill(c.signal);
        ASSERT_TRUE(
            bridge_.process->wait_for_err_line(c.name + ": stopped accepting; draining 1 connections for up to 10s"));
        EXPECT_TRUE(round_trip(*client, "during the drain"));
        auto closed = client->read(60s);
        ASSERT_EQ(closed.kind, WsMessage::Kind::closed) << closed.error;
        EXPECT_EQ(closed.close_code, 1001);
        auto status = bridge_.process->wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << bridge_.process->err();
        auto lines = bridge_.process->err_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().ends_with("drained: 1 connections closed")) << lines.back();
    }
}

TEST_F(DrainTest, ASecondSignalEndsTheProcessAtOnce) {
    start({"--drain-timeout", "30"});
    auto client = routed_client();
    ASSERT_TRUE(client);
    bridge_.process->kill(SIGTERM);
    ASSERT_TRUE(bridge_.process->wait_for_err_line("stopped accepting"));
    bridge_.process->kill(SIGTERM);
    auto status = bridge_.process->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGTERM);
    EXPECT_EQ(bridge_.process->err().find("drained:"), std::string::npos);
}

TEST_F(DrainTest, WithoutTheOptionASignalEndsTheProcessAtOnce) {
    start({});
    auto client = routed_client();
    ASSERT_TRUE(client);
    bridge_.process->kill(SIGTERM);
    auto status = bridge_.process->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + SIGTERM);
    EXPECT_EQ(bridge_.process->err().find("stopped accepting"), std::string::npos);
}

}  // namespace
}  // namespace wsbridge::testing
