// The opt-in controls for a bridge on the open internet, in process through
// the real accept loop, configured from their options: destination policy,
// Origin allowlist, timeouts, connection caps, client datagram rate, the
// warning budget and the client's address behind a trusted proxy. Each
// option's wiring into the binary is tested there (process/exposure_test).

#include "support/bridge_harness.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace wsbridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A Beast client whose handshake for `host` got `reply` (ok or failure).
std::unique_ptr<WsClient> client_with_reply(BridgeHarness& bridge, const std::string& host, std::uint16_t login,
                                            std::uint16_t world, const std::string& expected_reply) {
    auto client = bridge.connect();
    if (!client) return nullptr;
    auto reply = client->handshake(hello(host, login, world));
    EXPECT_EQ(reply.data, expected_reply) << host << " " << reply.error;
    return client;
}

std::unique_ptr<WsClient> routed_client(BridgeHarness& bridge, std::uint16_t login, std::uint16_t world) {
    return client_with_reply(bridge, "127.0.0.1", login, world, ok_reply("127.0.0.1", login, world));
}

std::size_t count_lines(const BridgeHarness& bridge, const std::string& needle) {
    return bridge.lines_with(needle).size();
}

bool round_trip(WsClient& client, std::uint16_t echo_port, const std::string& payload) {
    if (!client.send_frame(echo_port, payload)) return false;
    auto message = client.read();
    return message.is_binary() && message.data == frame_bytes(echo_port, payload);
}

// ---------------------------------------------------------------------------
// Destination policy

TEST(DestinationPolicy, PrivateRefusesLoopbackInEveryFormWithTheFirstFailingPort) {
    BridgeHarness bridge(BridgeHarness::config({"--deny-dest", "private"}));
    UdpPeer login, world;
    struct Case {
        std::string host;
        std::string refused_ip;
    };
    // Names and odd numeric forms go through the system resolver, which reads
    // them as 127.0.0.1 without asking a DNS server.
    const Case cases[] = {{"127.0.0.1", "127.0.0.1"},
                          {"localhost", "127.0.0.1"},
                          {"127.1", "127.0.0.1"},
                          {"0x7f.1", "127.0.0.1"},
                          {"2130706433", "127.0.0.1"},
                          {"0.0.0.0", "0.0.0.0"},
                          {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
                          {"::", "::"},
                          {"::1", "::1"},
                          {"64:ff9b::7f00:1", "64:ff9b::7f00:1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto client = client_with_reply(
            bridge, c.host, login.port(), world.port(),
            failure_reply(fmt::format("destination {} port {} is not allowed", c.refused_ip, login.port())));
        ASSERT_TRUE(client);
        EXPECT_EQ(client->read().kind, WsMessage::Kind::closed);
    }
    EXPECT_FALSE(login.receive(100ms)) << "a refused destination was sent a datagram";
    EXPECT_EQ(count_lines(bridge, "routing to"), 0u);
}

TEST(DestinationPolicy, AllowRulesRelayWhatTheyNameAndRefuseTheRest) {
    UdpEcho login, world;
    UdpPeer other;
    BridgeHarness bridge(BridgeHarness::config({"--allow-dest", fmt::format("127.0.0.0/8:{}", login.port()),
                                                "--allow-dest", fmt::format("127.0.0.1:{}", world.port())}));

    auto allowed = routed_client(bridge, login.port(), world.port());
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(round_trip(*allowed, login.port(), "allowed"));
    EXPECT_TRUE(round_trip(*allowed, world.port(), "allowed too"));

    // The world port is checked as well as the login port.
    auto refused =
        client_with_reply(bridge, "127.0.0.1", login.port(), other.port(),
                          failure_reply(fmt::format("destination 127.0.0.1 port {} is not allowed", other.port())));
    ASSERT_TRUE(refused);
    auto line = bridge.line_about(refused->local_port(), "connection ended");
    ASSERT_TRUE(line);
    EXPECT_NE(line->message.find(fmt::format("destination 127.0.0.1 port {} is not allowed", other.port())),
              std::string::npos)
        << line->message;
}

// ---------------------------------------------------------------------------
// Origin allowlist

TEST(OriginAllowlist, RefusesWithForbiddenUnlessTheOriginMatches) {
    UdpEcho login, world;
    BridgeHarness bridge(
        BridgeHarness::config({"--allow-origin", "https://game.example", "--allow-origin", "https://*.example.org"}));
    struct Case {
        std::string headers;
        std::string status;
        std::string closing;  // what the closing line says, when refused
    };
    const Case cases[] = {
        {"Origin: https://game.example\r\n", "HTTP/1.1 101 Switching Protocols", ""},
        {"Origin: https://GAME.example:443\r\n", "HTTP/1.1 101 Switching Protocols", ""},
        {"Origin: https://play.eu.example.org\r\n", "HTTP/1.1 101 Switching Protocols", ""},
        {"Origin: https://evil.example\r\n", "HTTP/1.1 403 Forbidden",
         R"(refused with HTTP 403: origin "https://evil.example" is not allowed)"},
        {"Origin: http://game.example\r\n", "HTTP/1.1 403 Forbidden",
         R"(refused with HTTP 403: origin "http://game.example" is not allowed)"},
        {"Origin: https://example.org\r\n", "HTTP/1.1 403 Forbidden",
         R"(refused with HTTP 403: origin "https://example.org" is not allowed)"},
        {"Origin: null\r\n", "HTTP/1.1 403 Forbidden", R"(refused with HTTP 403: origin "null" is not allowed)"},
        {"", "HTTP/1.1 403 Forbidden", "refused with HTTP 403: no Origin header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        auto client = bridge.connect_raw();
        ASSERT_TRUE(client);
        EXPECT_EQ(client->upgrade_status(c.headers), c.status);
        const auto label = label_of(client->local_port());
        if (c.closing.empty()) {
            // Accepted: the handshake goes on as without the control.
            ASSERT_TRUE(client->send(FrameSpec(opcode::text), hello("127.0.0.1", login.port(), world.port())));
            auto reply = client->read_frame();
            ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
            EXPECT_EQ(reply->payload, ok_reply("127.0.0.1", login.port(), world.port()));
        } else {
            EXPECT_TRUE(client->wait_closed());
            auto line = bridge.wait_for_line(fmt::format("[{}] connection ended", label));
            ASSERT_TRUE(line);
            EXPECT_TRUE(line->message.ends_with(fmt::format("[{}] connection ended: {}", label, c.closing)))
                << line->message;
        }
    }
}

// ---------------------------------------------------------------------------
// Timeouts

TEST(HandshakeTimeout, CutsSilentClientsAndAnswersThoseThatUpgraded) {
    UdpEcho echo, world;
    BridgeHarness bridge(BridgeHarness::config({"--handshake-timeout", "1"}));
    const auto started = Clock::now();
    auto never_asked = bridge.connect_raw();
    auto upgraded = bridge.connect_raw();
    ASSERT_TRUE(never_asked && upgraded);
    ASSERT_TRUE(upgraded->upgrade());

    // Upgraded: the failure reply, then the Close. The reads wait far past the
    // timeout, so that a loaded machine's late timer still comes within them.
    auto reply = upgraded->read_frame(20s);
    ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
    EXPECT_EQ(reply->payload, failure_reply("handshake timed out after 1s"));
    auto close = upgraded->read_frame();
    ASSERT_TRUE(close.is_frame()) << to_string(close.status);
    EXPECT_EQ(close->opcode, opcode::close);
    // Not upgraded: the connection just ends, with no bytes.
    EXPECT_EQ(never_asked->read_frame(20s).status, FrameRead::Status::ended);
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 10s);

    for (auto* client : {never_asked.get(), upgraded.get()}) {
        auto line = bridge.line_about(client->local_port(), "connection ended");
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->message.ends_with("connection ended: handshake timed out after 1s")) << line->message;
    }
    // A client that answers in time is served as ever, and relays past the timeout.
    auto prompt = routed_client(bridge, echo.port(), world.port());
    ASSERT_TRUE(prompt);
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(round_trip(*prompt, echo.port(), "after the handshake timeout"));
}

// The busy relay's gaps (a tick and a round trip) stay far under the timeout
// on a loaded machine; the quiet one is read for far longer than it.
TEST(IdleTimeout, EndsAQuietRelayWithItsCloseAndSparesABusyOne) {
    UdpEcho echo, world;
    BridgeHarness bridge(BridgeHarness::config({"--idle-timeout", "2"}));
    auto quiet = routed_client(bridge, echo.port(), world.port());
    auto busy = routed_client(bridge, echo.port(), world.port());
    ASSERT_TRUE(quiet && busy);
    const auto started = Clock::now();
    for (int i = 0; i < 9; ++i) {  // 2.7 s of traffic, a datagram every 300 ms
        ASSERT_TRUE(round_trip(*busy, echo.port(), fmt::format("tick {}", i)));
        std::this_thread::sleep_for(300ms);
    }
    auto closed = quiet->read(20s);
    ASSERT_EQ(closed.kind, WsMessage::Kind::closed) << closed.error;
    EXPECT_EQ(closed.close_code, 1001);
    EXPECT_LT(Clock::now() - started, 15s);
    auto line = bridge.line_about(quiet->local_port(), "connection ended");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->message.ends_with(fmt::format("[{0}] idle timeout after 2s", label_of(quiet->local_port()))))
        << line->message;
    EXPECT_TRUE(round_trip(*busy, echo.port(), "still relaying"));
}

// ---------------------------------------------------------------------------
// Connection caps

TEST(ConnectionCaps, OverTheCapsTheUpgradeIsRefusedWhileOpenConnectionsRelay) {
    UdpEcho echo, world;
    struct Case {
        std::string option;
        std::string status;
        std::string closing;
    };
    const Case cases[] = {
        {"--max-connections", "HTTP/1.1 503 Service Unavailable",
         "refused with HTTP 503: the bridge holds its maximum of 2 connections"},
        {"--max-connections-per-ip", "HTTP/1.1 429 Too Many Requests",
         "refused with HTTP 429: 127.0.0.1 holds its maximum of 2 connections"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        BridgeHarness bridge(BridgeHarness::config({c.option, "2"}));
        auto first = routed_client(bridge, echo.port(), world.port());
        auto second = routed_client(bridge, echo.port(), world.port());
        ASSERT_TRUE(first && second);

        auto over = bridge.connect_raw();
        ASSERT_TRUE(over);
        EXPECT_EQ(over->upgrade_status({}), c.status);
        EXPECT_TRUE(over->wait_closed());
        auto line = bridge.line_about(over->local_port(), "connection ended");
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->message.ends_with(c.closing)) << line->message;
        EXPECT_TRUE(round_trip(*first, echo.port(), "under the cap"));
        EXPECT_TRUE(round_trip(*second, echo.port(), "under the cap"));

        // A place freed is a place for the next client.
        ASSERT_TRUE(first->close());
        ASSERT_TRUE(bridge.line_about(first->local_port(), "connection closed"));
        auto next = routed_client(bridge, echo.port(), world.port());
        ASSERT_TRUE(next);
        EXPECT_TRUE(round_trip(*next, echo.port(), "in the freed place"));
    }
}

// ---------------------------------------------------------------------------
// Client datagram rate and the warning budget

TEST(ClientDatagramRate, AFloodIsCutToTheRateAndTheConnectionLives) {
    UdpPeer server, world;
    BridgeHarness bridge(BridgeHarness::config({"--max-datagram-rate", "20/5", "--max-warnings-per-second", "1000"}));
    auto client = routed_client(bridge, server.port(), world.port());
    ASSERT_TRUE(client);
    const auto started = Clock::now();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(client->send_frame(server.port(), fmt::format("flood {}", i)));
    int received = 0;
    while (server.receive(1s)) ++received;  // a loaded machine's gaps stay under it
    // The burst, plus what the rate refilled while the flood was sent.
    auto elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_GE(received, 5);
    EXPECT_LE(received, 5 + static_cast<int>(20 * elapsed_s) + 1);
    EXPECT_EQ(count_lines(bridge, "over the client datagram rate"), static_cast<std::size_t>(100 - received));

    // Later, at the rate, everything passes.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(client->send_frame(server.port(), "within the rate"));
    auto datagram = server.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "within the rate");
}

TEST(WarningBudget, ASprayedRelayPortWritesABoundedNumberOfLinesAndCountsTheRest) {
    UdpPeer server, world, stranger;
    BridgeHarness bridge(BridgeHarness::config({"--max-warnings-per-second", "5"}));
    auto client = routed_client(bridge, server.port(), world.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_frame(server.port(), "learn the relay port"));
    auto first = server.receive();
    ASSERT_TRUE(first);
    const auto relay_port = first->from_port;
    const auto label = label_of(client->local_port());

    constexpr int SPRAYED = 2000;
    const auto sprayed_at = Clock::now();
    for (int i = 0; i < SPRAYED; ++i) ASSERT_TRUE(stranger.send_to("127.0.0.1", relay_port, "spray"));
    // The spray lasts well under a second; its summary comes once its second
    // ends. On a loaded machine the bridge may take longer over it: each
    // second it spans is another window of five.
    auto summary = bridge.wait_for_line(fmt::format("[{}] suppressed ", label), 20s);
    ASSERT_TRUE(summary);
    std::this_thread::sleep_for(200ms);
    const auto windows = 1 + static_cast<std::size_t>(std::chrono::duration<double>(Clock::now() - sprayed_at).count());

    auto written = count_lines(bridge, fmt::format("[{}] dropping datagram from 127.0.0.1:{}", label, stranger.port()));
    std::size_t suppressed = 0;
    for (const auto& line : bridge.lines_with(fmt::format("[{}] suppressed ", label)))
        suppressed += std::stoul(line.message.substr(label.size() + 13));
    EXPECT_LE(written, 5 * windows) << "over " << windows << " windows of five";
    EXPECT_GE(written, 5u);
    // Datagrams may be lost on the way (a full receive buffer on a busy
    // machine), so the sum is at most what was sprayed; the exact accounting
    // is the limiter's own test.
    EXPECT_GT(suppressed, 0u);
    EXPECT_LE(written + suppressed, static_cast<std::size_t>(SPRAYED));
    EXPECT_TRUE(summary->message.ends_with(" similar warnings")) << summary->message;

    // The connection relays on.
    ASSERT_TRUE(server.send_to("127.0.0.1", relay_port, "from the server"));
    auto message = client->read();
    EXPECT_EQ(message.data, frame_bytes(server.port(), "from the server"));
}

// ---------------------------------------------------------------------------
// The client's address behind a trusted proxy

// A PROXY protocol v2 header: the signature, version 2 with the command, the
// family and transport, the length of what follows, then the addresses and
// ports (network order).
std::string proxy_v2(std::uint8_t command, std::uint8_t family, const std::string& addresses) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    header += static_cast<char>(addresses.size() >> 8);
    header += static_cast<char>(addresses.size() & 0xff);
    return header + addresses;
}

// 2001:db8::7 port 51000 to ::1 port 8080, for TCP over IPv6.
std::string v6_addresses() {
    std::string bytes(36, '\0');
    bytes[0] = 0x20, bytes[1] = 0x01, bytes[2] = 0x0d, bytes[3] = static_cast<char>(0xb8), bytes[15] = 0x07;
    bytes[31] = 0x01;
    bytes[32] = static_cast<char>(51000 >> 8), bytes[33] = static_cast<char>(51000 & 0xff);
    bytes[34] = static_cast<char>(8080 >> 8), bytes[35] = static_cast<char>(8080 & 0xff);
    return bytes;
}

TEST(ClientAddress, APROXYHeaderFromATrustedPeerNamesTheClient) {
    UdpEcho login, world;
    BridgeHarness bridge(BridgeHarness::config({"--trust-proxy", "127.0.0.1", "--proxy-protocol"}));
    struct Case {
        std::string name;
        std::string header;
        std::string label;  // empty: the peer's own
    };
    const Case cases[] = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 127.0.0.1 51000 8080\r\n", "203.0.113.7:51000"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
        {"v2 TCP6", proxy_v2(1, 0x21, v6_addresses()), "[2001:db8::7]:51000"},
        {"v2 LOCAL", proxy_v2(0, 0x00, ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = bridge.connect_raw();
        ASSERT_TRUE(client);
        const auto peer = label_of(client->local_port());
        const auto label = c.label.empty() ? peer : c.label;
        // The header and the request in one write: the bytes after the header
        // reach the upgrade.
        EXPECT_EQ(client->upgrade_status({}, 5s, c.header), "HTTP/1.1 101 Switching Protocols");
        ASSERT_TRUE(client->send(FrameSpec(opcode::text), hello("127.0.0.1", login.port(), world.port())));
        auto reply = client->read_frame();
        ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
        EXPECT_EQ(reply->payload, ok_reply("127.0.0.1", login.port(), world.port()));
        EXPECT_TRUE(bridge.wait_for_line(fmt::format("[{}] accepted via proxy {}; upgrading to ws", label, peer)));
        EXPECT_TRUE(bridge.wait_for_line(fmt::format("[{}] routing to 127.0.0.1", label)));
    }
}

TEST(ClientAddress, ATrustedPeerWithoutAValidPROXYHeaderIsEnded) {
    BridgeHarness bridge(BridgeHarness::config({"--trust-proxy", "127.0.0.1", "--proxy-protocol"}));
    struct Case {
        std::string name;
        std::string sent;
        bool half_close;  // then end the sending side, so a wait for more ends
        std::string closing;
    };
    const Case cases[] = {
        {"no header", RawWsClient::upgrade_request(), false, "PROXY protocol header: not a PROXY protocol header"},
        {"v1 lying about its family", "PROXY TCP4 2001:db8::7 127.0.0.1 51000 8080\r\n", false,
         "PROXY protocol header: "},
        {"v2 stated length shorter than its addresses", proxy_v2(1, 0x11, std::string(4, '\1')), false,
         "PROXY protocol header: "},
        {"v1 cut short", "PROXY TCP4 203.0.113.7 ", true, "PROXY protocol header: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = bridge.connect_raw();
        ASSERT_TRUE(client);
        const auto peer = label_of(client->local_port());
        ASSERT_TRUE(client->write(c.sent));
        if (c.half_close) client->shutdown_write();
        EXPECT_TRUE(client->wait_closed());
        auto line = bridge.wait_for_line(fmt::format("[{}] connection ended", peer));
        ASSERT_TRUE(line);
        EXPECT_NE(line->message.find(fmt::format("connection ended: [{}] {}", peer, c.closing)), std::string::npos)
            << line->message;
    }
}

TEST(ClientAddress, ForwardingHeadersCountOnlyFromTrustedPeersAndFeedTheCaps) {
    UdpEcho login, world;
    BridgeHarness trusted(BridgeHarness::config({"--trust-proxy", "127.0.0.1", "--max-connections-per-ip", "1"}));
    auto upgraded_with = [&](BridgeHarness& bridge, const std::string& headers, const std::string& status) {
        auto client = bridge.connect_raw();
        EXPECT_TRUE(client);
        if (client) {
            EXPECT_EQ(client->upgrade_status(headers), status);
        }
        return client;
    };
    // The spoofed left-hand entry is the client's own claim; the proxy vouches
    // only for the address it appended.
    auto first =
        upgraded_with(trusted, "X-Forwarded-For: 10.9.9.9, 203.0.113.7\r\n", "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(first);
    EXPECT_TRUE(trusted.wait_for_line(
        fmt::format("[203.0.113.7] accepted via proxy {}; upgrading to ws", label_of(first->local_port()))));
    auto second = upgraded_with(trusted, "Forwarded: for=\"[2001:db8::7]:4711\";proto=https\r\n",
                                "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(second);
    EXPECT_TRUE(trusted.wait_for_line("[2001:db8::7] accepted via proxy"));
    // The per-address cap counts the client, not the proxy that carries them all.
    auto third = upgraded_with(trusted, "X-Forwarded-For: 203.0.113.7\r\n", "HTTP/1.1 429 Too Many Requests");
    ASSERT_TRUE(third);
    auto line = trusted.wait_for_line("[203.0.113.7] connection ended: refused with HTTP 429");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->message.ends_with("203.0.113.7 holds its maximum of 1 connections")) << line->message;

    // From a peer outside the trusted ranges the same header changes nothing.
    BridgeHarness untrusting(BridgeHarness::config({"--trust-proxy", "10.0.0.0/8"}));
    auto plain = upgraded_with(untrusting, "X-Forwarded-For: 203.0.113.7\r\n", "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(untrusting.wait_for_line(fmt::format("[{}] accepted; upgrading to ws", label_of(plain->local_port()))));
    EXPECT_EQ(count_lines(untrusting, "203.0.113.7"), 0u);
}

}  // namespace
}  // namespace wsbridge::testing
