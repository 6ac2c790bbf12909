// Native TLS (--tls-cert, --tls-key) against the real binary on loopback: the
// options wired into the binary, the reload on SIGHUP, and a bad pair at
// start-up. What a client gets over TLS is tested in process (service/tls_test).

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/tls_round_trip.hpp"
#include "support/tls_support.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>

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

// The options' wiring: the listener speaks wss:// with the pair, and SIGHUP
// reloads it, writing what became of the reload. The TLS behaviour row by row
// is in process (service/tls_test).
TEST_F(TlsBridge, ServesWssAndSighupReloadsThePair) {
    auto bridge = start();
    EXPECT_TRUE(bridge.process->wait_for_err_line(fmt::format("listening on wss://127.0.0.1:{} ", bridge.port), 10s));
    UdpPeer login, world;
    auto before = routed(bridge, login, world);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->peer_common_name(), "bridge-one");
    expect_round_trip(*before, login, "over wss");

    auto renewed = ca.issue("bridge-two");
    replace_file(renewed.certificate, served.certificate);
    replace_file(renewed.key, served.key);
    bridge.process->kill(SIGHUP);
    ASSERT_TRUE(bridge.process->wait_for_err_line("SIGHUP: reloaded TLS certificate " + served.certificate, 30s))
        << bridge.process->err();
    auto after = routed(bridge, login, world);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->peer_common_name(), "bridge-two");

    std::ofstream(served.certificate, std::ios::trunc) << "not a certificate\n";
    bridge.process->kill(SIGHUP);
    ASSERT_TRUE(bridge.process->wait_for_err_line(
        "SIGHUP: TLS reload failed, keeping the previous pair: load TLS certificate " + served.certificate, 30s))
        << bridge.process->err();
    auto kept = routed(bridge, login, world);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->peer_common_name(), "bridge-two");
}

// A pair refused at start-up ends the process with the report; each way a
// pair is refused is in process.
TEST_F(TlsBridge, AStartUpWithABadPairFailsNamingTheFile) {
    const auto missing = ca.dir() + "/missing.pem";
    Process::Options options;
    options.args = {"--listen", "127.0.0.1:0", "--tls-cert", missing, "--tls-key", served.key};
    Process bridge(bridge_binary(), options);
    EXPECT_EQ(bridge.wait(30s), 1);
    auto err = bridge.err();
    EXPECT_EQ(err.substr(0, err.find('\n')), "Error: load TLS certificate " + missing) << err;
    EXPECT_NE(err.find("Caused by:\n    "), std::string::npos) << err;
    EXPECT_EQ(err.find("listening on"), std::string::npos) << err;
}

}  // namespace
}  // namespace wsbridge::testing
