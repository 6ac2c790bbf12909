// Native TLS (--tls-cert, --tls-key) in process, with the pair the runtime
// would load and lend the accept loop: the relay over wss://, a reload that
// serves new clients the new pair and keeps it when the next is bad, the pair
// refused at load naming its file, and what a client that fails or stalls in
// the TLS handshake costs. The signal that reloads and the start-up's exit
// are the runtime's, tested through the binary.

#include "support/bridge_harness.hpp"
#include "support/fixture.hpp"
#include "support/tls_round_trip.hpp"
#include "support/tls_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

namespace wsbridge::testing {
namespace {

class TlsTest : public ::testing::Test {
protected:
    TestCa ca;
    TestCa::Pair served = ca.issue("bridge-one");

    Config config(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--tls-cert", served.certificate, "--tls-key", served.key};
        args.insert(args.end(), extra.begin(), extra.end());
        return BridgeHarness::config(std::move(args));
    }

    std::unique_ptr<TlsWsClient> connect(const BridgeHarness& bridge, TlsWsClient::Options options = {}) {
        options.trusted_ca = ca.certificate();
        std::string why;
        auto client = TlsWsClient::connect(bridge.port(), options, &why);
        EXPECT_TRUE(client) << why;
        return client;
    }

    // A client whose handshake to the two peers got the success reply.
    std::unique_ptr<TlsWsClient> routed(const BridgeHarness& bridge, const UdpPeer& login, const UdpPeer& world,
                                        TlsWsClient::Options options = {}) {
        auto client = connect(bridge, std::move(options));
        if (!client) return nullptr;
        auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port()));
        EXPECT_EQ(reply.data, ok_reply("127.0.0.1", login.port(), world.port())) << reply.error;
        return client;
    }
};

TEST_F(TlsTest, RelaysOverWssAndAgreesOnHttp11) {
    BridgeHarness bridge(config());
    EXPECT_TRUE(bridge.wait_for_line(fmt::format("listening on wss://127.0.0.1:{} ", bridge.port()), 10s));
    UdpPeer login, world;
    TlsWsClient::Options offering_h2_first;
    offering_h2_first.alpn = {"h2", "http/1.1"};
    auto client = routed(bridge, login, world, offering_h2_first);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->negotiated_alpn(), "http/1.1");
    EXPECT_TRUE(client->tls_version() == "TLSv1.3" || client->tls_version() == "TLSv1.2") << client->tls_version();
    EXPECT_EQ(client->peer_common_name(), "bridge-one");
    expect_round_trip(*client, login, "to login");
    expect_round_trip(*client, world, "to world");
    auto accepted = bridge.line_about(client->local_port(), "accepted; upgrading to ws", 10s);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->level, logging::Level::info);
}

TEST_F(TlsTest, AReloadServesTheNewPairToNewClientsAndKeepsItWhenTheNextIsBad) {
    BridgeHarness bridge(config());
    ASSERT_TRUE(bridge.tls());
    UdpPeer login, world;
    auto before = routed(bridge, login, world);
    ASSERT_TRUE(before);

    auto renewed = ca.issue("bridge-two");
    replace_file(renewed.certificate, served.certificate);
    replace_file(renewed.key, served.key);
    auto reloaded = bridge.tls()->reload();
    ASSERT_TRUE(reloaded) << fmt::format("{:#}", reloaded.error());
    auto after = routed(bridge, login, world);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->peer_common_name(), "bridge-two");
    expect_round_trip(*before, login, "still relaying");  // the open connection is untouched
    EXPECT_EQ(before->peer_common_name(), "bridge-one");

    std::ofstream(served.certificate, std::ios::trunc) << "not a certificate\n";
    auto refused = bridge.tls()->reload();
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "load TLS certificate " + served.certificate);
    auto kept = routed(bridge, login, world);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->peer_common_name(), "bridge-two");
}

TEST_F(TlsTest, ABadPairIsRefusedNamingTheFileAndItsCause) {
    auto other = ca.issue("other");
    const auto garbage = ca.dir() + "/garbage.pem";
    std::ofstream(garbage) << "not PEM\n";
    const auto missing = ca.dir() + "/missing.pem";
    struct Case {
        std::string certificate, key, error;
    };
    const Case cases[] = {
        {missing, served.key, "load TLS certificate " + missing},
        {garbage, served.key, "load TLS certificate " + garbage},
        {served.certificate, missing, "load TLS key " + missing},
        {served.certificate, other.key, "load TLS key " + other.key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto loaded = TlsIdentity::load(TlsFiles{c.certificate, c.key});
        ASSERT_FALSE(loaded);
        EXPECT_EQ(fmt::format("{}", loaded.error()), c.error);
        EXPECT_GT(fmt::format("{:#}", loaded.error()).size(), c.error.size()) << "a cause follows";
    }
}

// A client that fails TLS is never announced: its end is a debug line, and
// nothing at info level or above names it.
TEST_F(TlsTest, AFailedTlsHandshakeEndsOnlyItsConnectionAtDebugLevel) {
    BridgeHarness bridge(config());
    UdpPeer login, world;
    auto good = routed(bridge, login, world);
    ASSERT_TRUE(good);

    auto scanner = bridge.connect_raw();
    ASSERT_TRUE(scanner);
    ASSERT_TRUE(scanner->write(RawWsClient::upgrade_request()));  // HTTP in the clear
    EXPECT_TRUE(scanner->wait_closed(5s));

    expect_round_trip(*good, login, "unaffected");
    auto ended = bridge.line_about(scanner->local_port(), "connection ended: TLS handshake: ");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->level, logging::Level::debug);
    for (const auto& line : bridge.lines_with(scanner->local_port(), label_of(scanner->local_port())))
        EXPECT_GT(line.level, logging::Level::info) << line.message;
}

// A client that never finishes TLS is never announced, so its end is a debug
// line too, whatever ended it.
TEST_F(TlsTest, HandshakeTimeoutBoundsAClientStalledBeforeTls) {
    BridgeHarness bridge(config({"--handshake-timeout", "1"}));
    auto stalled = bridge.connect_raw();
    ASSERT_TRUE(stalled);
    EXPECT_TRUE(stalled->wait_closed(20s)) << "a client that never starts TLS holds its connection";
    auto ended = bridge.line_about(stalled->local_port(), "connection ended: handshake timed out after 1s", 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->level, logging::Level::debug);
}

TEST_F(TlsTest, APROXYHeaderComesBeforeTlsAndNamesTheClient) {
    BridgeHarness bridge(config({"--trust-proxy", "127.0.0.1/32", "--proxy-protocol"}));
    UdpPeer login, world;
    TlsWsClient::Options behind_proxy;
    behind_proxy.before_tls = "PROXY TCP4 203.0.113.9 127.0.0.1 40000 443\r\n";
    auto client = routed(bridge, login, world, behind_proxy);
    ASSERT_TRUE(client);
    expect_round_trip(*client, world, "behind a proxy");
    EXPECT_TRUE(bridge.wait_for_line(
        fmt::format("[203.0.113.9:40000] accepted via proxy {}; upgrading to ws", label_of(client->local_port())), 10s));
}

}  // namespace
}  // namespace wsbridge::testing
