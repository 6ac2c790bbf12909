// The bridge with --batch-delay, through the real binary: one worker, so every
// pass handles several connections' datagrams at once. Each datagram still
// reaches its own client, exactly, in order; a connection that closes inside a
// batch leaves the others' datagrams alone; and a drain still ends the process.

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <vector>

namespace wsbridge::testing {
namespace {

using namespace std::chrono_literals;

constexpr int CLIENTS = 8;
constexpr int ROUNDS = 3;

struct Player {
    std::unique_ptr<WsClient> ws;
    std::uint16_t bridge_port = 0;  // the bridge's UDP port for this connection, as the server sees it
};

class BatchDelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_ = Bridge::start({"--workers", "1", "--batch-delay", "1000", "--drain-timeout", "10"},
                                {{"QUILLMERE_LOG", "debug"}});
        ASSERT_NE(bridge_.port, 0) << bridge_.process->err();
        for (int i = 0; i < CLIENTS; ++i) {
            Player player{WsClient::connect("127.0.0.1", bridge_.port)};
            ASSERT_TRUE(player.ws) << i;
            ASSERT_EQ(player.ws->handshake(hello("127.0.0.1", login_.port(), world_.port())).data,
                      ok_reply("127.0.0.1", login_.port(), world_.port()));
            players_.push_back(std::move(player));
        }
    }

    // Every live player sends one datagram; the server reads them all before
    // answering any, then answers each at once, so the answers wait on many
    // connections' sockets together.
    void all_send_then_all_answered(int round, int skip = -1) {
        std::map<std::string, std::uint16_t> from;  // payload -> the bridge port it came from
        int live = 0;
        for (int i = 0; i < CLIENTS; ++i) {
            if (i == skip || !players_[i].ws) continue;
            ASSERT_TRUE(players_[i].ws->send_frame(world_.port(), payload(round, i))) << i;
            ++live;
        }
        for (int n = 0; n < live; ++n) {
            auto datagram = world_.receive(10s);
            ASSERT_TRUE(datagram) << "round " << round << ": " << n << " of " << live << " arrived";
            from[datagram->data] = datagram->from_port;
        }
        for (int i = 0; i < CLIENTS; ++i) {
            if (i == skip || !players_[i].ws) continue;
            auto came_from = from.find(payload(round, i));
            ASSERT_NE(came_from, from.end()) << i;
            players_[i].bridge_port = came_from->second;
            ASSERT_TRUE(world_.send_to("127.0.0.1", came_from->second, answer(round, i)));
        }
    }

    void each_reads_its_answer(int round, int skip = -1) {
        for (int i = 0; i < CLIENTS; ++i) {
            if (i == skip || !players_[i].ws) continue;
            auto message = players_[i].ws->read(10s);
            ASSERT_TRUE(message.is_binary()) << i << ": " << message.error;
            EXPECT_EQ(message.data, frame_bytes(world_.port(), answer(round, i))) << i;
        }
    }

    static std::string payload(int round, int i) { return fmt::format("round {} from player {}", round, i); }
    static std::string answer(int round, int i) { return fmt::format("round {} answer for player {}", round, i); }

    Bridge bridge_;
    UdpPeer login_, world_;
    std::vector<Player> players_;
};

TEST_F(BatchDelayTest, EveryAnswerReachesItsOwnClientExactly) {
    EXPECT_TRUE(bridge_.process->wait_for_err_line("1 connection worker: --workers 1; each waits 1000 µs between passes"))
        << bridge_.process->err();
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        all_send_then_all_answered(round);
        each_reads_its_answer(round);
    }
}

// The server answers everyone, and one player's connection ends before its
// answer is read: the others' answers in the same pass are still delivered.
TEST_F(BatchDelayTest, AConnectionClosingInsideABatchLeavesTheOthersAlone) {
    all_send_then_all_answered(0);
    const auto gone_port = players_[0].ws->local_port();
    players_[0].ws->reset();  // gone without a Close, while its answer is on the way
    players_[0].ws.reset();
    each_reads_its_answer(0);
    EXPECT_TRUE(bridge_.process->wait_for_err_line(fmt::format("[{}] connection ended", label_of(gone_port))))
        << bridge_.process->err();
    all_send_then_all_answered(1);
    each_reads_its_answer(1);
}

TEST_F(BatchDelayTest, ADrainStillEndsTheProcess) {
    bridge_.process->kill(SIGTERM);
    EXPECT_TRUE(bridge_.process->wait_for_err_line(fmt::format("draining {} connections", CLIENTS)))
        << bridge_.process->err();
    players_.clear();  // the clients leave, so the drain ends before its deadline
    EXPECT_EQ(bridge_.process->wait(20s), 0) << bridge_.process->err();
    EXPECT_TRUE(bridge_.process->wait_for_err_line(fmt::format("drained: {} connections closed", CLIENTS)))
        << bridge_.process->err();
}

}  // namespace
}  // namespace wsbridge::testing
