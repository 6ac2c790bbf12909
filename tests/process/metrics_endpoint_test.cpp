// Metrics and health (--metrics-listen), against the real binary on loopback:
// the option wired into the binary (the scrape, read by the Prometheus client's
// own parser; the WebRTC families with --webrtc only) and its start-up
// failures. The counts, the health probes through a drain and the server's
// HTTP manners are tested in process (service/metrics_server_test).

#include "support/fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#ifndef WSBRIDGE_EXPOSITION_CHECK
#error "WSBRIDGE_EXPOSITION_CHECK must name support/check_exposition.py"
#endif

namespace wsbridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The bridge with its metrics server.

struct MeteredBridge {
    Bridge bridge;
    std::uint16_t metrics_port = 0;

    Process& process() const { return *bridge.process; }
    std::string scrape() const {
        auto response = request(metrics_port, "GET", "/metrics");
        EXPECT_EQ(response.status, 200u);
        return response.body;
    }
};

MeteredBridge start_metered(std::vector<std::string> args) {
    args.insert(args.end(), {"--metrics-listen", "127.0.0.1:0"});
    MeteredBridge metered{Bridge::start(std::move(args), {{"QUILLMERE_LOG", "info"}})};
    if (metered.bridge.port == 0) {
        ADD_FAILURE() << "the bridge did not listen: " << metered.process().err();
        return metered;
    }
    auto line = metered.process().wait_for_err_line("metrics on", 0ms);
    std::smatch match;
    const std::regex shape(
        R"(INFO  quillmere_wsbridge::bridge\] metrics on http://127\.0\.0\.1:(\d+)  \(/metrics, /healthz, /readyz\)$)");
    if (!line || !std::regex_search(*line, match, shape)) {
        ADD_FAILURE() << "no metrics line: " << metered.process().err();
        return metered;
    }
    metered.metrics_port = static_cast<std::uint16_t>(std::stoi(match[1]));
    return metered;
}

using Expected = std::vector<std::pair<std::string, std::string>>;  // series, value as written

// Scrapes until every series shows its expected value, or for at most thirty
// seconds (a loaded machine under a sanitizer): a count lands just after the event a client sees (a datagram is
// counted once its write has completed). Then checks each, naming the
// series, and returns the last scrape.
std::string expect_scrape(const MeteredBridge& metered, const Expected& expected) {
    std::string scrape;
    const auto until = Clock::now() + 30s;
    auto all_match = [&] {
        for (const auto& [series, value] : expected)
            if (sample(scrape, series) != value) return false;
        return true;
    };
    do {
        scrape = metered.scrape();
        if (all_match()) break;
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < until);
    for (const auto& [series, value] : expected) EXPECT_EQ(sample(scrape, series), value) << series << "\n" << scrape;
    return scrape;
}

// ---------------------------------------------------------------------------

// The whole scrape, read by the Prometheus client library's own parser.
TEST(MetricsEndpoint, TheScrapeParsesWithThePrometheusClientLibrary) {
    UdpEcho login, world;
    auto metered = start_metered({});
    ASSERT_NE(metered.metrics_port, 0);
    auto client = WsClient::connect("127.0.0.1", metered.bridge.port);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->handshake(hello("127.0.0.1", login.port(), world.port())).data,
              ok_reply("127.0.0.1", login.port(), world.port()));
    ASSERT_TRUE(client->send_frame(login.port(), "seven b"));
    ASSERT_EQ(client->read().data, frame_bytes(login.port(), "seven b"));

    const auto scrape = expect_scrape(metered, {{R"(quillmere_wsbridge_datagrams_total{direction="to_client"})", "1"}});
    const auto file = std::filesystem::temp_directory_path() / fmt::format("wsbridge-scrape-{}.txt", getpid());
    std::ofstream(file) << scrape;
    Process python("/usr/bin/python3", Process::Options{{WSBRIDGE_EXPOSITION_CHECK, file.string()}, {}, {}, {}});
    auto status = python.wait(30s);
    std::filesystem::remove(file);
    ASSERT_TRUE(status) << "the parser did not finish";
    ASSERT_EQ(*status, 0) << python.err();
    // What the parser read, as it read it.
    for (const auto* line :
         {R"(quillmere_wsbridge_connections_open 1.0)", R"(quillmere_wsbridge_handshakes_total{result="ok"} 1.0)",
          R"(quillmere_wsbridge_datagrams_total{direction="to_server"} 1.0)",
          R"(quillmere_wsbridge_payload_bytes_total{direction="to_client"} 7.0)",
          R"(quillmere_wsbridge_handshake_duration_seconds_count 1.0)",
          R"(quillmere_wsbridge_handshake_duration_seconds_bucket{le="+Inf"} 1.0)"})
        EXPECT_NE(python.out().find(std::string(line) + "\n"), std::string::npos) << line << "\n" << python.out();
}

// The WebRTC families appear with --webrtc only (they are counted in process,
// service/metrics_server_test).
TEST(MetricsEndpoint, ShowsTheWebRtcFamiliesWithWebRtcOnly) {
    auto without = start_metered({});
    ASSERT_NE(without.metrics_port, 0);
    EXPECT_EQ(without.scrape().find("webrtc"), std::string::npos);

    auto metered = start_metered({"--webrtc", "127.0.0.1:0"});
    ASSERT_NE(metered.metrics_port, 0);
    const auto scrape = metered.scrape();
    EXPECT_EQ(sample(scrape, R"(quillmere_wsbridge_webrtc_offers_total{result="answered"})"), "0") << scrape;
    EXPECT_EQ(sample(scrape, R"(quillmere_wsbridge_webrtc_peer_connections{state="channel_open"})"), "0") << scrape;
}

// The WebTransport families appear with --webtransport only, each sample
// there from the start.
TEST(MetricsEndpoint, ShowsTheWebTransportFamiliesWithWebTransportOnly) {
    auto without = start_metered({});
    ASSERT_NE(without.metrics_port, 0);
    EXPECT_EQ(without.scrape().find("webtransport"), std::string::npos);

    auto metered = start_metered({"--webtransport", "127.0.0.1:0"});
    ASSERT_NE(metered.metrics_port, 0);
    const auto scrape = metered.scrape();
    for (const auto* name : {R"(quillmere_wsbridge_webtransport_sessions_total{result="opened"})",
                             R"(quillmere_wsbridge_webtransport_sessions_total{result="refused"})",
                             "quillmere_wsbridge_webtransport_sessions_open",
                             "quillmere_wsbridge_webtransport_quic_connections",
                             R"(quillmere_wsbridge_webtransport_datagrams_total{direction="to_server"})",
                             R"(quillmere_wsbridge_webtransport_datagrams_total{direction="to_client"})"})
        EXPECT_EQ(sample(scrape, name), "0") << name << "\n" << scrape;
    EXPECT_EQ(scrape.find("webrtc"), std::string::npos);
}

TEST(MetricsEndpoint, StartUpFailuresExitOneNamingTheAddress) {
    // A port taken by another socket on 127.0.0.1.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto address = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));

    struct Case {
        std::string value, report;
    };
    const Case cases[] = {
        {address,
         fmt::format("Error: bind metrics {}\n\nCaused by:\n    Address already in use (os error 98)\n", address)},
        {"localhost:9100",
         "Error: invalid --metrics-listen value: localhost:9100\n\nCaused by:\n    invalid socket address syntax\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Process bridge(
            bridge_binary(),
            Process::Options{
                {"--listen", "127.0.0.1:0", "--metrics-listen", c.value}, {{"QUILLMERE_LOG", "info"}}, {}, {}});
        EXPECT_EQ(bridge.wait(), 1);
        EXPECT_EQ(bridge.err(), c.report);
    }
    close(taken);

    // Without the option there is no metrics server, and no line about one.
    auto plain = Bridge::start({});
    ASSERT_NE(plain.port, 0);
    EXPECT_EQ(plain.process->err().find("metrics"), std::string::npos) << plain.process->err();
}

}  // namespace
}  // namespace wsbridge::testing
