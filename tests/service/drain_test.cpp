// The graceful drain (--drain-timeout) in process, with the open connections
// the runtime lends the accept loop: once the drain begins the listener
// closes, open relays run on until the deadline, then each gets a Close
// (1001); the drain ends early once the last connection has gone. What starts
// it (the stop signals) and what it prints are the runtime's, tested through
// the binary.

#include "support/bridge_harness.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <optional>

namespace wsbridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

class Drain : public ::testing::Test {
protected:
    void start(std::string seconds) { bridge_.emplace(BridgeHarness::config({"--drain-timeout", std::move(seconds)})); }

    bool round_trip(WsClient& client, const std::string& payload) {
        if (!client.send_frame(login_.port(), payload)) return false;
        auto message = client.read();
        return message.data == frame_bytes(login_.port(), payload);
    }

    UdpEcho login_, world_;
    std::optional<BridgeHarness> bridge_;
};

// The drain window leaves a loaded machine under a sanitizer time for the
// refused connection and both round trips; the Closes come at its end.
TEST_F(Drain, RelaysRunOnUntilTheDeadlineThenGetAGoingAwayClose) {
    constexpr auto WINDOW = 10s;
    start("10");
    auto first = bridge_->routed_client(login_.port(), world_.port());
    auto second = bridge_->routed_client(login_.port(), world_.port());
    ASSERT_TRUE(first && second);
    // Still in its handshake when the drain ends: cut when the bridge goes.
    auto silent = bridge_->connect_raw();
    ASSERT_TRUE(silent && silent->upgrade());
    ASSERT_TRUE(bridge_->line_about(silent->local_port(), "accepted; upgrading to ws"));
    EXPECT_EQ(bridge_->open_connections(), 3u);

    const auto began = Clock::now();
    auto drained = bridge_->begin_drain();
    EXPECT_FALSE(WsClient::connect("127.0.0.1", bridge_->port(), 1s)) << "a new connection was accepted while draining";
    EXPECT_TRUE(round_trip(*first, "during the drain"));
    EXPECT_TRUE(round_trip(*second, "during the drain"));

    for (auto* client : {first.get(), second.get()}) {
        auto closed = client->read(WINDOW + 50s);
        ASSERT_EQ(closed.kind, WsMessage::Kind::closed) << closed.error;
        EXPECT_EQ(closed.close_code, 1001);
        const auto label = label_of(client->local_port());
        EXPECT_EQ(bridge_->closing(client->local_port()),
                  fmt::format("connection ended: [{}] going away: the bridge is draining", label));
    }
    EXPECT_GE(Clock::now() - began, WINDOW - 100ms) << "the relays were asked to go before the deadline";
    ASSERT_EQ(drained.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(drained.get(), 3u) << "the connections open when the drain began";

    EXPECT_FALSE(silent->wait_closed(200ms)) << "a connection in its handshake is cut only with the bridge";
    bridge_.reset();
    EXPECT_TRUE(silent->wait_closed());
}

TEST_F(Drain, EndsAsSoonAsTheLastConnectionHasGone) {
    start("60");
    auto client = bridge_->routed_client(login_.port(), world_.port());
    ASSERT_TRUE(client);
    auto drained = bridge_->begin_drain();
    EXPECT_TRUE(round_trip(*client, "still here"));
    ASSERT_TRUE(client->close());
    ASSERT_EQ(drained.wait_for(20s), std::future_status::ready) << "the drain waited for its deadline with nobody left";
    EXPECT_EQ(drained.get(), 1u);
    EXPECT_EQ(bridge_->closing(client->local_port()), "connection closed");
}

}  // namespace
}  // namespace wsbridge::testing
