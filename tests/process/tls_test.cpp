// Native TLS (--tls-cert, --tls-key) against the real binary on loopback: the
// relay over wss://, reloading the pair on SIGHUP, a bad pair at start-up, and
// what a client that fails or stalls in the TLS handshake costs.

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/raw_ws.hpp"
#include "support/tls_support.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace wsbridge::testing {
namespace {

class TlsBridge : public ::testing::Test {
protected:
    TestCa ca;
    TestCa::Pair served = ca.issue("bridge-one");

    Bridge start(std::vector<std::string> extra = {}, std::string log_level = "info") {
        std::vector<std::string> args{"--tls-cert", served.certificate, "--tls-key", served.key};
        args.insert(args.end(), extra.begin(), extra.end());
        auto bridge = Bridge::start(args, {{"QUILLMERE_LOG", log_level}});
        EXPECT_NE(bridge.port, 0) << bridge.process->err();
        return bridge;
    }

    std::unique_ptr<TlsWsClient> connect(const Bridge& bridge, TlsWsClient::Options options = {}) {
        options.trusted_ca = ca.certificate();
        std::string why;
        auto client = TlsWsClient::connect(bridge.port, options, &why);
        EXPECT_TRUE(client) << why << "\n" << bridge.process->err();
        return client;
    }

    // A client whose handshake to the two peers got the success reply.
    std::unique_ptr<TlsWsClient> routed(const Bridge& bridge, const UdpPeer& login, const UdpPeer& world,
                                        TlsWsClient::Options options = {}) {
        auto client = connect(bridge, std::move(options));
        if (!client) return nullptr;
        auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port()));
        EXPECT_EQ(reply.data, ok_reply("127.0.0.1", login.port(), world.port())) << reply.error;
        return client;
    }
};

// One datagram out to `server` and one back, both exact.
void expect_round_trip(TlsWsClient& client, UdpPeer& server, const std::string& payload) {
    ASSERT_TRUE(client.send_frame(server.port(), payload));
    auto out = server.receive();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data, payload);
    ASSERT_TRUE(server.send_to(out->from_ip, out->from_port, "back:" + payload));
    auto back = client.read();
    ASSERT_TRUE(back.is_binary()) << back.error;
    EXPECT_EQ(back.data, frame_bytes(server.port(), "back:" + payload));
}

TEST_F(TlsBridge, RelaysOverWssAndAgreesOnHttp11) {
    auto bridge = start();
    EXPECT_TRUE(bridge.process->wait_for_err_line(fmt::format("listening on wss://127.0.0.1:{} ", bridge.port), 1s));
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
    EXPECT_TRUE(bridge.process->wait_for_err_line(
        fmt::format("[{}] accepted; upgrading to ws", label_of(client->local_port())), 1s));
}

TEST_F(TlsBridge, SighupServesTheNewPairToNewClientsAndKeepsItWhenTheNextIsBad) {
    auto bridge = start();
    UdpPeer login, world;
    auto before = routed(bridge, login, world);
    ASSERT_TRUE(before);

    auto renewed = ca.issue("bridge-two");
    replace_file(renewed.certificate, served.certificate);
    replace_file(renewed.key, served.key);
    bridge.process->kill(SIGHUP);
    ASSERT_TRUE(bridge.process->wait_for_err_line("SIGHUP: reloaded TLS certificate " + served.certificate, 5s))
        << bridge.process->err();
    auto after = routed(bridge, login, world);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->peer_common_name(), "bridge-two");
    expect_round_trip(*before, login, "still relaying");  // the open connection is untouched
    EXPECT_EQ(before->peer_common_name(), "bridge-one");

    std::ofstream(served.certificate, std::ios::trunc) << "not a certificate\n";
    bridge.process->kill(SIGHUP);
    ASSERT_TRUE(bridge.process->wait_for_err_line(
        "SIGHUP: TLS reload failed, keeping the previous pair: load TLS certificate " + served.certificate, 5s))
        << bridge.process->err();
    auto kept = routed(bridge, login, world);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->peer_common_name(), "bridge-two");
}

TEST_F(TlsBridge, AStartUpWithABadPairFailsNamingTheFile) {
    auto other = ca.issue("other");
    const auto garbage = ca.dir() + "/garbage.pem";
    std::ofstream(garbage) << "not PEM\n";
    const auto missing = ca.dir() + "/missing.pem";
    struct Case {
        std::string certificate, key, first_line;
    };
    const Case cases[] = {
        {missing, served.key, "Error: load TLS certificate " + missing},
        {garbage, served.key, "Error: load TLS certificate " + garbage},
        {served.certificate, missing, "Error: load TLS key " + missing},
        {served.certificate, other.key, "Error: load TLS key " + other.key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_line);
        Process::Options options;
        options.args = {"--listen", "127.0.0.1:0", "--tls-cert", c.certificate, "--tls-key", c.key};
        Process bridge(bridge_binary(), options);
        EXPECT_EQ(bridge.wait(5s), 1);
        auto err = bridge.err();
        EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line) << err;
        EXPECT_NE(err.find("Caused by:\n    "), std::string::npos) << err;
        EXPECT_EQ(err.find("listening on"), std::string::npos) << err;
    }
}

TEST_F(TlsBridge, AFailedTlsHandshakeEndsOnlyItsConnectionAtDebugLevel) {
    for (std::string level : {"info", "debug"}) {
        SCOPED_TRACE(level);
        auto bridge = start({}, level);
        UdpPeer login, world;
        auto good = routed(bridge, login, world);
        ASSERT_TRUE(good);

        auto scanner = RawWsClient::connect(bridge.port);
        ASSERT_TRUE(scanner);
        const auto scanner_label = label_of(scanner->local_port());
        ASSERT_TRUE(scanner->write(RawWsClient::upgrade_request()));  // HTTP in the clear
        EXPECT_TRUE(scanner->wait_closed(5s));

        expect_round_trip(*good, login, "unaffected");
        auto ended = fmt::format("[{}] connection ended: TLS handshake: ", scanner_label);
        if (level == "debug") {
            EXPECT_TRUE(bridge.process->wait_for_err_line(ended, 2s)) << bridge.process->err();
        } else {
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(count_occurrences(bridge.process->err(), scanner_label), 0u) << bridge.process->err();
        }
    }
}

// A client that never finishes TLS is never announced, so its end is a debug
// line too, whatever ended it.
TEST_F(TlsBridge, HandshakeTimeoutBoundsAClientStalledBeforeTls) {
    auto bridge = start({"--handshake-timeout", "1"}, "debug");
    auto stalled = RawWsClient::connect(bridge.port);
    ASSERT_TRUE(stalled);
    EXPECT_TRUE(stalled->wait_closed(4s)) << "a client that never starts TLS holds its connection";
    auto ended = bridge.process->wait_for_err_line(
        fmt::format("[{}] connection ended: handshake timed out after 1s", label_of(stalled->local_port())), 1s);
    ASSERT_TRUE(ended) << bridge.process->err();
    EXPECT_NE(ended->find(" DEBUG "), std::string::npos) << *ended;
}

TEST_F(TlsBridge, APROXYHeaderComesBeforeTlsAndNamesTheClient) {
    auto bridge = start({"--trust-proxy", "127.0.0.1/32", "--proxy-protocol"});
    UdpPeer login, world;
    TlsWsClient::Options behind_proxy;
    behind_proxy.before_tls = "PROXY TCP4 203.0.113.9 127.0.0.1 40000 443\r\n";
    auto client = routed(bridge, login, world, behind_proxy);
    ASSERT_TRUE(client);
    expect_round_trip(*client, world, "behind a proxy");
    EXPECT_TRUE(bridge.process->wait_for_err_line(
        fmt::format("[203.0.113.9:40000] accepted via proxy {}; upgrading to ws", label_of(client->local_port())),
        1s))
        << bridge.process->err();
}

}  // namespace
}  // namespace wsbridge::testing
