// The relay, in process: datagrams both ways between a WebSocket client and
// UDP peers on loopback through the real accept loop, what ends a relay and
// what it only drops, the race of the two halves on its own, and the
// library's behaviour that race relies on.

#include "support/bridge_harness.hpp"
#include "support/fixture.hpp"

#include "io/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace wsbridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class RelayTest : public ::testing::Test {
protected:
    // The exact message of the first line about `client` starting with `text`, after its label.
    std::string line(const WsClient& client, std::string_view text, logging::Level level) {
        auto found = bridge_.line_about(client.local_port(), text);
        if (!found) return "<no line>";
        if (found->level != level) return "<wrong level> " + found->message;
        return found->message.substr(label_of(client.local_port()).size() + 3);
    }

    BridgeHarness bridge_;
};

TEST_F(RelayTest, RelaysBothWaysOnBothPorts) {
    UdpPeer login, world;
    auto client = bridge_.routed_client(login, world);
    ASSERT_TRUE(client);
    EXPECT_EQ(line(*client, "routing to", logging::Level::info),
              fmt::format("routing to 127.0.0.1 (127.0.0.1:{} login, :{} world)", login.port(), world.port()));

    for (UdpPeer* server : {&login, &world}) {
        SCOPED_TRACE(server->port());
        ASSERT_TRUE(client->send_frame(server->port(), "ping from client"));
        auto datagram = server->receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->data, "ping from client");
        EXPECT_EQ(datagram->from_ip, "127.0.0.1");
        EXPECT_EQ(line(*client, "udp socket bound to", logging::Level::info),
                  fmt::format("udp socket bound to Some(0.0.0.0:{})", datagram->from_port));
        const auto sent = fmt::format("ws→udp 16 bytes → 127.0.0.1:{}", server->port());
        EXPECT_EQ(line(*client, sent, logging::Level::trace), sent);

        ASSERT_TRUE(server->send_to("127.0.0.1", datagram->from_port, "pong from server"));
        auto message = client->read();
        ASSERT_TRUE(message.is_binary()) << message.error;
        // 2-byte big-endian source port, then the datagram.
        EXPECT_EQ(message.data, frame_bytes(server->port(), "pong from server"));
        const auto forwarded = fmt::format("udp→ws 16 bytes ← 127.0.0.1:{}", server->port());
        EXPECT_EQ(line(*client, forwarded, logging::Level::trace), forwarded);
    }

    ASSERT_TRUE(client->close());
    EXPECT_EQ(bridge_.closing(client->local_port()), "connection closed");
    EXPECT_EQ(line(*client, "received ws close", logging::Level::debug), "received ws close");
    EXPECT_EQ(line(*client, "ws→udp half exited", logging::Level::debug), "ws→udp half exited: Ok(())");
}

TEST_F(RelayTest, ReachesAnIpv6ServerOverLoopback) {
    UdpPeer login("::1"), world("::1");
    auto client = bridge_.connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->handshake(hello("::1", login.port(), world.port())).data,
              ok_reply("::1", login.port(), world.port()));
    ASSERT_TRUE(client->send_frame(world.port(), "over v6"));
    auto datagram = world.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "over v6");
    EXPECT_EQ(line(*client, "udp socket bound to", logging::Level::info),
              fmt::format("udp socket bound to Some([::]:{})", datagram->from_port));
    ASSERT_TRUE(world.send_to("::1", datagram->from_port, "back"));
    EXPECT_EQ(client->read().data, frame_bytes(world.port(), "back"));
}

// Whatever the client sends outside the protocol ends its relay and its
// connection, with no Close from the bridge; nothing of it reaches a server.
TEST_F(RelayTest, ClientProtocolViolationsEndTheRelayWithoutAClose) {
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
        {std::string(1, '\x23'), false,
         "decode ws frame: ws frame too short: 1 bytes (need at least 2 for port prefix)"},
        {std::string(), false, "decode ws frame: ws frame too short: 0 bytes (need at least 2 for port prefix)"},
        {frame_bytes(login.port(), std::string(4097, 'x')), false,
         "decode ws frame: ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
        {"{}", true, "post-handshake non-binary ws frame is not part of the protocol"},
        // Without --webrtc, an offer is text like any other.
        {R"({"webrtc":{"offer":"v=0"}})", true, "post-handshake non-binary ws frame is not part of the protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto client = bridge_.routed_client(login, world);
        ASSERT_TRUE(client);
        const auto label = label_of(client->local_port());
        if (c.text)
            ASSERT_TRUE(client->send_text(c.message));
        else
            ASSERT_TRUE(client->send_binary(bytes_of(c.message)));
        auto next = client->read();
        EXPECT_EQ(next.kind, WsMessage::Kind::failed) << "the connection drops without a Close";
        EXPECT_EQ(bridge_.closing(client->local_port()), fmt::format("connection ended: [{}] {}", label, c.error));
        EXPECT_TRUE(line(*client, "ws→udp half exited", logging::Level::debug)
                        .starts_with(fmt::format("ws→udp half exited: Err([{}] ", label)));
    }
    EXPECT_FALSE(login.receive(10ms));
    EXPECT_FALSE(world.receive(10ms));
    EXPECT_FALSE(other.receive(100ms)) << "nothing reaches a port off the allowlist";
}

// Datagrams from elsewhere are dropped one at a time with a warning, and the
// relay goes on. The address is checked first: a stranger's datagram gets the
// address warning only, even from a port that is off the allowlist as well.
TEST_F(RelayTest, DropsStrayDatagramsAndKeepsRelaying) {
    UdpPeer login, world, third_port;
    // Another address, and a port off the allowlist as well.
    auto stranger = BridgeHarness::stranger({login.port(), world.port()});
    auto client = bridge_.routed_client(login, world);
    ASSERT_TRUE(client);
    const auto port = client->local_port();
    ASSERT_TRUE(client->send_frame(login.port(), "hi"));
    auto first = login.receive();
    ASSERT_TRUE(first);
    const auto bridge_udp = first->from_port;

    struct Case {
        UdpPeer* sender;
        std::string warning;  // after the label
    };
    const Case cases[] = {
        {stranger.get(), "dropping datagram from unexpected source ip 127.0.0.2: expected 127.0.0.1"},
        {&third_port,
         fmt::format("dropping datagram from 127.0.0.1:{}: source port not on allowlist (login={}, world={})",
                     third_port.port(), login.port(), world.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        ASSERT_TRUE(c.sender->send_to("127.0.0.1", bridge_udp, "stray"));
        // The datagram after the stray one is relayed: the relay went on.
        ASSERT_TRUE(world.send_to("127.0.0.1", bridge_udp, "real"));
        EXPECT_EQ(client->read().data, frame_bytes(world.port(), "real"));
        auto warnings = bridge_.lines_with(port, "dropping datagram");
        ASSERT_EQ(warnings.size(), 1u) << "one warning per stray datagram, and none for the real one";
        EXPECT_EQ(warnings[0].level, logging::Level::warn);
        EXPECT_EQ(warnings[0].message, fmt::format("[{}] {}", label_of(port), c.warning));
        bridge_.read_lines_from_now(port);  // the next case counts afresh
    }
}

// A game tick: the client sends, the server answers with a few datagrams
// spaced out, each sent once the one before it has reached the client, so
// that each leaves the bridge in a write of its own (a burst that reaches the
// bridge at once may leave in one segment and never meet the problem). A
// client that also sends acknowledges lazily, hoping to carry the ACK on its
// next frame; a bridge that holds each small write until the last one is
// acknowledged (Nagle's algorithm, unless the accept loop sets TCP_NODELAY)
// delivers every datagram after a tick's first a delayed-ACK time (40 ms or
// more on Linux) late. Unstalled, each arrives within a fraction of a
// millisecond; the test takes the best of many ticks, so a busy machine's
// slow moments (each a few scheduler slices at most) do not decide it, while
// a stall is in every tick.
TEST_F(RelayTest, SpacedDatagramsAfterAClientsInputArriveWithoutADelayedAckStall) {
    UdpPeer login, world;
    auto client = bridge_.routed_client(login, world);
    ASSERT_TRUE(client);

    constexpr int TICKS = 50, PER_TICK = 3;
    auto best_tick = Clock::duration::max();
    for (int tick = 0; tick < TICKS; ++tick) {
        ASSERT_TRUE(client->send_frame(login.port(), "input"));
        auto input = login.receive();
        ASSERT_TRUE(input);
        Clock::duration slowest{};
        for (int i = 0; i < PER_TICK; ++i) {
            const auto sent = Clock::now();
            ASSERT_TRUE(login.send_to("127.0.0.1", input->from_port, fmt::format("state {}", i)));
            auto message = client->read();
            ASSERT_TRUE(message.is_binary()) << message.error;
            ASSERT_EQ(message.data, frame_bytes(login.port(), fmt::format("state {}", i)));
            if (i > 0) slowest = std::max(slowest, Clock::now() - sent);
        }
        best_tick = std::min(best_tick, slowest);
    }
    EXPECT_LT(best_tick, 20ms) << "in every tick a datagram waited for the client's ACK";
}

// The datagrams a server sends back to back reach the client whole, each in a
// message of its own with its source port, in the order sent, whatever their
// sizes and from either port, however many the bridge takes at once.
TEST_F(RelayTest, BurstOfDatagramsArrivesIntactAndInOrder) {
    UdpPeer login, world;
    auto client = bridge_.routed_client(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_frame(login.port(), "hi"));
    auto first = login.receive();
    ASSERT_TRUE(first);

    // Sizes that straddle the edges: empty, tiny, a game packet, an MTU, the largest.
    const std::size_t sizes[] = {0, 1, 120, 1200, 4096};
    constexpr int BURST = 40;  // well within the bridge's UDP receive buffer
    std::vector<std::string> sent;
    for (int i = 0; i < BURST; ++i) {
        // The number first, as far as it fits, then a letter of its own.
        std::string payload(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
        const auto number = fmt::format("{:03}", i);
        payload.replace(0, std::min(number.size(), payload.size()), number, 0, payload.size());
        UdpPeer& server = i % 3 ? login : world;
        ASSERT_TRUE(server.send_to("127.0.0.1", first->from_port, payload));
        sent.push_back(frame_bytes(server.port(), payload));
    }
    for (int i = 0; i < BURST; ++i) {
        SCOPED_TRACE(i);
        auto message = client->read();
        ASSERT_TRUE(message.is_binary()) << message.error;
        EXPECT_EQ(message.data, sent[i]);
    }
}

// Strays inside a burst are dropped one by one, each with its warning; the
// datagrams around them still arrive, in order.
TEST_F(RelayTest, BurstMixingAllowedAndStraySourcesRelaysOnlyTheAllowed) {
    UdpPeer login, world, third_port;
    auto stranger = BridgeHarness::stranger({login.port(), world.port()});
    auto client = bridge_.routed_client(login, world);
    ASSERT_TRUE(client);
    const auto port = client->local_port();
    ASSERT_TRUE(client->send_frame(world.port(), "hi"));
    auto first = world.receive();
    ASSERT_TRUE(first);
    bridge_.read_lines_from_now(port);

    UdpPeer* const senders[] = {stranger.get(), &login, &third_port, &world, &login, stranger.get(), &third_port};
    constexpr int ROUNDS = 6;
    std::vector<std::string> expected;
    int strays = 0;
    for (int round = 0; round < ROUNDS; ++round)
        for (std::size_t i = 0; i < std::size(senders); ++i) {
            const auto payload = fmt::format("round {} datagram {}", round, i);
            ASSERT_TRUE(senders[i]->send_to("127.0.0.1", first->from_port, payload));
            if (senders[i] == &login || senders[i] == &world)
                expected.push_back(frame_bytes(senders[i]->port(), payload));
            else
                ++strays;
        }
    // A last real datagram: once it is in, every stray before it was handled.
    ASSERT_TRUE(login.send_to("127.0.0.1", first->from_port, "last"));
    expected.push_back(frame_bytes(login.port(), "last"));

    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        auto message = client->read();
        ASSERT_TRUE(message.is_binary()) << message.error;
        EXPECT_EQ(message.data, expected[i]);
    }
    EXPECT_EQ(bridge_.lines_with(port, "dropping datagram").size(), static_cast<std::size_t>(strays));
    EXPECT_EQ(bridge_.lines_with(port, "dropping datagram from unexpected source ip").size(),
              static_cast<std::size_t>(strays / 2));
}

// A client that stops reading while the server keeps sending holds up only its
// own datagrams: another connection on the same worker relays on, the stalled
// client's own datagrams to the server still go out, and once it reads again
// it gets what the kernel kept, in order, and the relay goes on.
TEST_F(RelayTest, AClientThatStopsReadingHoldsUpOnlyItsOwnBurst) {
    UdpPeer login, world;
    UdpEcho echo;
    auto stalled = bridge_.routed_client(login, world);
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(stalled->send_frame(login.port(), "hi"));
    auto first = login.receive();
    ASSERT_TRUE(first);
    const auto bridge_udp = first->from_port;

    auto other = bridge_.connect();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->handshake(hello("127.0.0.1", echo.port(), echo.port() + 1)).is_text());

    // Far more than the TCP buffers on both sides and the bridge's UDP buffer
    // hold, so that the bridge's write waits and the kernel drops the excess.
    constexpr int FLOOD = 4000;
    const std::string filler(4000, 'f');
    for (int i = 0; i < FLOOD; ++i)
        ASSERT_TRUE(login.send_to("127.0.0.1", bridge_udp, fmt::format("{:05} {}", i, filler)));

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto payload = fmt::format("other round {}", round);
        ASSERT_TRUE(other->send_frame(echo.port(), payload));
        EXPECT_EQ(other->read(10s).data, frame_bytes(echo.port(), payload)) << "the other connection waited";
    }
    ASSERT_TRUE(stalled->send_frame(world.port(), "while stalled", 10s));
    auto out = world.receive(10s);
    ASSERT_TRUE(out) << "the stalled client's own datagrams stopped";
    EXPECT_EQ(out->data, "while stalled");

    // The client reads again. A marker is sent until one gets past whatever
    // the kernel still queues; everything before it is the flood, in order.
    std::atomic<bool> marker_seen{false};
    std::thread marker_sender([&] {
        while (!marker_seen) {
            login.send_to("127.0.0.1", bridge_udp, "marker");
            std::this_thread::sleep_for(20ms);
        }
    });
    int last = -1, received = 0;
    for (;;) {
        auto message = stalled->read(5s);
        if (!message.is_binary()) {
            ADD_FAILURE() << "no marker: " << message.error;
            break;
        }
        if (message.data == frame_bytes(login.port(), "marker")) break;
        const int sequence = std::stoi(message.data.substr(2, 5));
        EXPECT_GT(sequence, last) << "out of order";
        EXPECT_EQ(message.data, frame_bytes(login.port(), fmt::format("{:05} {}", sequence, filler)));
        last = sequence;
        ++received;
        if (::testing::Test::HasFailure()) break;
    }
    marker_seen = true;
    marker_sender.join();
    EXPECT_GT(received, 0) << "the datagrams before the stall were lost";
    EXPECT_LT(received, FLOOD) << "the flood fitted in the buffers: nothing was held up";
    EXPECT_EQ(bridge_.lines_with(stalled->local_port(), "connection ").size(), 0u) << "the relay ended";
}

TEST_F(RelayTest, SizeBoundariesInBothDirections) {
    UdpPeer login, world;
    auto client = bridge_.routed_client(login, world);
    ASSERT_TRUE(client);

    ASSERT_TRUE(client->send_frame(login.port(), ""));  // a 2-byte message is an empty datagram
    auto empty = login.receive();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data, "");
    EXPECT_EQ(line(*client, "ws→udp 0 bytes", logging::Level::trace),
              fmt::format("ws→udp 0 bytes → 127.0.0.1:{}", login.port()));
    const auto bridge_udp = empty->from_port;

    ASSERT_TRUE(client->send_frame(login.port(), std::string(4096, 'm')));
    auto largest = login.receive();
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->data, std::string(4096, 'm'));

    ASSERT_TRUE(login.send_to("127.0.0.1", bridge_udp, ""));
    EXPECT_EQ(client->read().data, frame_bytes(login.port(), "")) << "an empty datagram is its source port alone";
    const std::string full(4096, 'd');
    ASSERT_TRUE(login.send_to("127.0.0.1", bridge_udp, full));
    auto message = client->read();
    EXPECT_EQ(message.data.size(), 4098u);
    EXPECT_EQ(message.data, frame_bytes(login.port(), full));
    EXPECT_EQ(line(*client, "udp→ws 4096 bytes", logging::Level::trace),
              fmt::format("udp→ws 4096 bytes ← 127.0.0.1:{}", login.port()));

    for (std::size_t size : {4097, 4098, 9000}) {
        SCOPED_TRACE(size);
        auto c = bridge_.routed_client(login, world);
        ASSERT_TRUE(c);
        const auto label = label_of(c->local_port());
        ASSERT_TRUE(c->send_frame(world.port(), "open"));
        auto d = world.receive();
        ASSERT_TRUE(d);
        ASSERT_TRUE(world.send_to("127.0.0.1", d->from_port, std::string(size, 'x')));
        EXPECT_EQ(c->read().kind, WsMessage::Kind::failed) << "the connection drops without a Close";
        // The receive buffer cuts longer datagrams to 4098 bytes.
        const auto error = fmt::format(
            "[{}] encode ws frame from 127.0.0.1:{}: udp datagram {} bytes exceeds "
            "MAX_PACKET_BYTES=4096",
            label, world.port(), std::min<std::size_t>(size, 4098));
        EXPECT_EQ(bridge_.closing(c->local_port()), "connection ended: " + error);
        EXPECT_TRUE(line(*c, "udp→ws half exited", logging::Level::debug)
                        .starts_with(fmt::format("udp→ws half exited: Err([{}] encode ws frame from", label)));
    }
}

TEST_F(RelayTest, PingsLeaveTheRelayRunning) {
    UdpPeer login, world;
    auto client = bridge_.routed_client(login, world);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->ping());
    ASSERT_TRUE(client->send_frame(login.port(), "after ping"));
    auto datagram = login.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "after ping") << "the Ping sent no datagram of its own";
    EXPECT_EQ(bridge_.lines_with(client->local_port(), "connection ").size(), 0u);
}

TEST_F(RelayTest, ManyConnectionsEachGetOnlyTheirOwnTraffic) {
    UdpEcho login, world;
    constexpr int CLIENTS = 64, ROUNDS = 20;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        auto client = bridge_.connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send_text(hello("127.0.0.1", login.port(), world.port())));
        clients.push_back(std::move(client));
    }
    for (auto& client : clients) ASSERT_TRUE(client->read().is_text());

    for (int round = 0; round < ROUNDS; ++round) {
        const auto port = round % 2 ? world.port() : login.port();
        for (int i = 0; i < CLIENTS; ++i)
            ASSERT_TRUE(clients[i]->send_frame(port, fmt::format("client {} round {}", i, round)));
        for (int i = 0; i < CLIENTS; ++i)
            ASSERT_EQ(clients[i]->read().data, frame_bytes(port, fmt::format("client {} round {}", i, round)));
    }
}

// ---------------------------------------------------------------------------
// The race, with halves that behave in one simple way each.

net::awaitable<Result<void>> fails_with(std::string message) {
    co_return ErrorChain(std::move(message));
}

net::awaitable<Result<void>> never_finishes() {
    net::steady_timer forever(co_await net::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(net::use_awaitable);  // a cancelled wait throws: the loser unwinds
    co_return Result<void>{};
}

net::awaitable<Result<void>> throws() {
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    throw std::runtime_error("a half that throws");
}

std::string describe(const DeadlineOutcome<RaceOutcome>& outcome) {
    if (outcome.deadline_passed()) return "deadline passed";
    if (outcome.thrown) return "threw";
    const auto& [winner, result] = *outcome.value;
    return fmt::format("{} won with {}", winner == Half::ws_to_udp ? "ws→udp" : "udp→ws",
                       result ? std::string("Ok(())") : fmt::format("Err({})", result.error()));
}

// A half that returns an error is a finished half: the race ends at once with
// it as the winner and cancels its twin.
TEST(Race, AHalfThatReturnsAnErrorWinsAtOnce) {
    struct Case {
        bool ws_to_udp_fails;
        std::string outcome;
    };
    const Case cases[] = {
        {true, "ws→udp won with Err(ws read)"},
        {false, "udp→ws won with Err(udp recv_from)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        const auto started = Clock::now();
        // An uncancelled twin runs for an hour: the deadline passes first.
        auto outcome = c.ws_to_udp_fails ? run_with_deadline(race(fails_with("ws read"), never_finishes()), 30s)
                                         : run_with_deadline(race(never_finishes(), fails_with("udp recv_from")), 30s);
        EXPECT_EQ(describe(outcome), c.outcome);
        EXPECT_LT(Clock::now() - started, 30s) << "the twin was not cancelled";
    }
}

// A pinned assumption about Boost.Asio (1.81), not a test of the bridge:
// with the awaitable operator ||, a side that throws does not cancel its
// twin, so the pair waits for a twin that never finishes. It is why the
// relay's halves return their errors instead of throwing. Should a newer
// Asio cancel the twin, this fails, and the rule may be revisited.
TEST(AsioAssumption, AThrowingSideOfOrLeavesItsTwinRunning) {
    using namespace net::experimental::awaitable_operators;
    constexpr auto DEADLINE = 300ms;
    auto throws_first = [](bool left_throws) -> net::awaitable<std::size_t> {
        if (left_throws) co_return (co_await (throws() || never_finishes())).index();
        co_return (co_await (never_finishes() || throws())).index();
    };
    for (bool left_throws : {true, false}) {
        SCOPED_TRACE(left_throws ? "the left side throws" : "the right side throws");
        auto outcome = run_with_deadline(throws_first(left_throws), DEADLINE);
        EXPECT_TRUE(outcome.deadline_passed())
            << "the twin was cancelled: the pair " << (outcome.thrown ? "threw" : "finished");
    }
}

}  // namespace
}  // namespace wsbridge::testing
