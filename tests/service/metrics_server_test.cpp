// Metrics and health (--metrics-listen) in process, with the metrics server
// the listener would start: counts after a known sequence of connections,
// the health probes through a drain, and the server's HTTP manners. The
// counters are the process's, so each test counts from a scrape taken when
// its bridge started. The option's wiring into the binary, its start-up
// failures and the scrape read by the Prometheus client's own parser are
// tested through the binary (process/metrics_endpoint_test).

#include "support/bridge_harness.hpp"
#include "support/fixture.hpp"
#include "support/http_client.hpp"
#include "support/tls_support.hpp"
#include "support/webrtc_peer_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <ctime>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace wsbridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A bridge with its metrics server, and the scrape taken when it started.
struct Metered {
    explicit Metered(std::vector<std::string> args) : bridge(with_metrics(std::move(args))), at_start(scrape()) {}

    static Config with_metrics(std::vector<std::string> args) {
        args.insert(args.end(), {"--metrics-listen", "127.0.0.1:0"});
        return BridgeHarness::config(std::move(args));
    }

    std::string scrape() const {
        auto response = request(bridge.metrics_port(), "GET", "/metrics");
        EXPECT_EQ(response.status, 200u);
        return response.body;
    }

    BridgeHarness bridge;
    std::string at_start;
};

// How much `series` grew from `before` to `now`, as written; "<absent>" when
// `now` has no such sample.
std::string growth(const std::string& now, const std::string& before, const std::string& series) {
    const auto value = sample(now, series);
    if (value.empty()) return "<absent>";
    const auto was = sample(before, series);
    return std::to_string(std::stoll(value) - (was.empty() ? 0 : std::stoll(was)));
}

using Expected = std::vector<std::pair<std::string, std::string>>;  // series, growth since the start

// Scrapes until every series has grown by its expected amount since the
// bridge started, or for at most thirty seconds (a loaded machine under a
// sanitizer): a count lands just after the
// event a client sees (a datagram is counted once its write has completed).
// Then checks each, naming the series, and returns the last scrape.
std::string expect_counts(const Metered& metered, const Expected& expected) {
    std::string scrape;
    const auto until = Clock::now() + 30s;
    auto all_match = [&] {
        for (const auto& [series, value] : expected)
            if (growth(scrape, metered.at_start, series) != value) return false;
        return true;
    };
    do {
        scrape = metered.scrape();
        if (all_match()) break;
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < until);
    for (const auto& [series, value] : expected)
        EXPECT_EQ(growth(scrape, metered.at_start, series), value) << series << "\n" << scrape;
    return scrape;
}

// A raw client whose upgrade carried `origin`: the status line it got.
std::unique_ptr<RawWsClient> upgraded_with_origin(Metered& metered, std::string_view origin,
                                                  std::string_view expected_status) {
    auto client = metered.bridge.connect_raw();
    if (!client) {
        ADD_FAILURE() << "no connection";
        return nullptr;
    }
    EXPECT_EQ(client->upgrade_status(fmt::format("Origin: {}\r\n", origin)), expected_status);
    return client;
}

// The text of the handshake reply a raw client gets for `message`.
std::string handshake_reply(RawWsClient& client, const std::string& message) {
    if (!client.send(FrameSpec(opcode::text), message)) return "<not sent>";
    auto reply = client.read_frame();
    return reply.is_frame() ? reply->payload : "<" + to_string(reply.status) + ">";
}

bool echoed(RawWsClient& client, std::uint16_t port, const std::string& payload) {
    if (!client.send(FrameSpec(opcode::binary), frame_bytes(port, payload))) return false;
    auto echo = client.read_frame();
    return echo.is_frame() && echo->payload == frame_bytes(port, payload);
}

void expect_closing_line(const Metered& metered, std::uint16_t client_port, std::string_view closing) {
    EXPECT_TRUE(metered.bridge.line_about(client_port, closing))
        << label_of(client_port) << " has no closing line " << closing;
}

// ---------------------------------------------------------------------------

constexpr const char* ALLOWED_ORIGIN = "https://game.example";

TEST(MetricsServer, CountsAKnownSequenceExactly) {
    UdpEcho login, world;
    UdpPeer elsewhere;
    Metered metered({"--allow-origin", ALLOWED_ORIGIN, "--allow-dest", fmt::format("127.0.0.1:{}", login.port()),
                     "--allow-dest", fmt::format("127.0.0.1:{}", world.port())});
    ASSERT_NE(metered.bridge.metrics_port(), 0);
    const auto ok = "HTTP/1.1 101 Switching Protocols";

    // Two relays, each 3 datagrams to the login port (10, 20 and 30 bytes)
    // and one to the world port (40 bytes), each echoed; then a clean close.
    for (int relay = 0; relay < 2; ++relay) {
        SCOPED_TRACE(relay);
        auto client = upgraded_with_origin(metered, ALLOWED_ORIGIN, ok);
        ASSERT_TRUE(client);
        ASSERT_EQ(handshake_reply(*client, hello("127.0.0.1", login.port(), world.port())),
                  ok_reply("127.0.0.1", login.port(), world.port()));
        for (int size : {10, 20, 30}) EXPECT_TRUE(echoed(*client, login.port(), std::string(size, 'a')));
        EXPECT_TRUE(echoed(*client, world.port(), std::string(40, 'b')));
        // The closing handshake as a client does it: Close, the reply, then the end of the stream.
        ASSERT_TRUE(client->send(FrameSpec(opcode::close), ""));
        auto reply = client->read_frame();
        ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
        EXPECT_EQ(reply->opcode, opcode::close);
        client->close();
        expect_closing_line(metered, client->local_port(), "connection closed");
    }

    struct Refused {
        std::string name, origin, status, message, reply_start;
    };
    const Refused refusals[] = {
        {"version", ALLOWED_ORIGIN, ok, R"({"v":2,"host":"127.0.0.1","login_port":9000})",
         failure_reply("unsupported handshake version 2 (server speaks v1)")},
        {"json", ALLOWED_ORIGIN, ok, "{", R"({"v":1,"ok":false,"error":"parse handshake JSON: )"},
        {"destination_policy", ALLOWED_ORIGIN, ok, hello("127.0.0.1", elsewhere.port(), world.port()),
         failure_reply(fmt::format("destination 127.0.0.1 port {} is not allowed", elsewhere.port()))},
        {"origin", "https://evil.example", "HTTP/1.1 403 Forbidden", "", ""},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto client = upgraded_with_origin(metered, r.origin, r.status);
        ASSERT_TRUE(client);
        if (!r.message.empty()) {
            EXPECT_TRUE(handshake_reply(*client, r.message).starts_with(r.reply_start));
        }
        expect_closing_line(metered, client->local_port(), "connection ended: ");
    }

    const auto scrape =
        expect_counts(metered, {
                                   {"quillmere_wsbridge_connections_accepted_total", "6"},
                                   {"quillmere_wsbridge_connections_open", "0"},
                                   {R"(quillmere_wsbridge_connections_ended_total{outcome="closed"})", "2"},
                                   {R"(quillmere_wsbridge_connections_ended_total{outcome="ended"})", "4"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="ok"})", "2"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="version"})", "1"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="host"})", "0"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="ports"})", "0"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="world_port_range"})", "0"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="json"})", "1"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="lookup"})", "0"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="destination_policy"})", "1"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="origin"})", "1"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="caps"})", "0"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="timeout"})", "0"},
                                   {R"(quillmere_wsbridge_handshakes_total{result="closed_early"})", "0"},
                                   {R"(quillmere_wsbridge_datagrams_total{direction="to_server"})", "8"},
                                   {R"(quillmere_wsbridge_datagrams_total{direction="to_client"})", "8"},
                                   {R"(quillmere_wsbridge_payload_bytes_total{direction="to_server"})", "200"},
                                   {R"(quillmere_wsbridge_payload_bytes_total{direction="to_client"})", "200"},
                                   {R"(quillmere_wsbridge_datagrams_dropped_total{reason="source_address"})", "0"},
                                   {R"(quillmere_wsbridge_datagrams_dropped_total{reason="source_port"})", "0"},
                                   {R"(quillmere_wsbridge_datagrams_dropped_total{reason="rate"})", "0"},
                                   {"quillmere_wsbridge_accept_failures_total", "0"},
                                   {"quillmere_wsbridge_tls_handshake_failures_total", "0"},
                                   {R"(quillmere_wsbridge_handshake_duration_seconds_bucket{le="+Inf"})", "2"},
                                   {"quillmere_wsbridge_handshake_duration_seconds_count", "2"},
                               });
    // Loopback handshakes with literal addresses take well under a second.
    EXPECT_EQ(growth(scrape, metered.at_start, R"(quillmere_wsbridge_handshake_duration_seconds_bucket{le="1"})"), "2");
    const auto sum = "quillmere_wsbridge_handshake_duration_seconds_sum";
    EXPECT_LT(std::stod(sample(scrape, sum)) - std::stod(sample(metered.at_start, sum)), 2.0);

    EXPECT_GT(std::stod(sample(scrape, "process_resident_memory_bytes")), 1e6);
    EXPECT_GE(std::stod(sample(scrape, "process_open_fds")), 5.0);  // the standard streams and two listeners at least
    EXPECT_GT(std::stod(sample(scrape, "process_max_fds")), std::stod(sample(scrape, "process_open_fds")));
    const auto now = static_cast<double>(std::time(nullptr));
    const auto started = std::stod(sample(scrape, "process_start_time_seconds"));
    EXPECT_LE(started, now + 1);
    EXPECT_GT(started, now - 120);
}

TEST(MetricsServer, CountsFailedTlsHandshakes) {
    TestCa ca;
    const auto pair = ca.issue("metered");
    UdpPeer login, world;
    Metered metered({"--tls-cert", pair.certificate, "--tls-key", pair.key});
    ASSERT_NE(metered.bridge.metrics_port(), 0);

    auto scanner = metered.bridge.connect_raw();
    ASSERT_TRUE(scanner);
    ASSERT_TRUE(scanner->write(RawWsClient::upgrade_request()));
    EXPECT_TRUE(scanner->wait_closed(5s));
    TlsWsClient::Options trusting;
    trusting.trusted_ca = ca.certificate();
    auto client = TlsWsClient::connect(metered.bridge.port(), trusting);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->handshake(hello("127.0.0.1", login.port(), world.port())).data,
              ok_reply("127.0.0.1", login.port(), world.port()));

    expect_counts(metered, {
                               {"quillmere_wsbridge_connections_accepted_total", "2"},
                               {"quillmere_wsbridge_tls_handshake_failures_total", "1"},
                               {R"(quillmere_wsbridge_handshakes_total{result="ok"})", "1"},
                               {R"(quillmere_wsbridge_handshakes_total{result="closed_early"})", "1"},
                           });
}

TEST(MetricsServer, CountsDroppedDatagramsByReason) {
    UdpPeer server, world, from_elsewhere("127.0.0.2"), from_another_port;
    Metered metered({"--max-datagram-rate", "1/1", "--max-warnings-per-second", "1"});
    ASSERT_NE(metered.bridge.metrics_port(), 0);
    auto client = metered.bridge.connect();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->handshake(hello("127.0.0.1", server.port(), world.port())).data,
              ok_reply("127.0.0.1", server.port(), world.port()));
    // A burst of one: the first passes, the next two are over the rate.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->send_frame(server.port(), fmt::format("burst {}", i)));
    auto first = server.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "burst 0");
    ASSERT_TRUE(from_elsewhere.send_to("127.0.0.1", first->from_port, "stranger"));
    ASSERT_TRUE(from_another_port.send_to("127.0.0.1", first->from_port, "wrong port"));
    ASSERT_TRUE(server.send_to("127.0.0.1", first->from_port, "reply"));
    EXPECT_EQ(client->read().data, frame_bytes(server.port(), "reply"));
    expect_counts(metered, {
                               {R"(quillmere_wsbridge_datagrams_dropped_total{reason="source_address"})", "1"},
                               {R"(quillmere_wsbridge_datagrams_dropped_total{reason="source_port"})", "1"},
                               {R"(quillmere_wsbridge_datagrams_dropped_total{reason="rate"})", "2"},
                               {R"(quillmere_wsbridge_datagrams_total{direction="to_server"})", "1"},
                               {R"(quillmere_wsbridge_datagrams_total{direction="to_client"})", "1"},
                               {R"(quillmere_wsbridge_payload_bytes_total{direction="to_server"})", "7"},
                               {R"(quillmere_wsbridge_payload_bytes_total{direction="to_client"})", "5"},
                               {"quillmere_wsbridge_connections_open", "1"},
                           });
    // Each drop is counted, whether or not the warning budget let its line through.
    const auto label = label_of(client->local_port());
    EXPECT_LT(metered.bridge.lines_with(client->local_port(), fmt::format("[{}] dropping datagram", label)).size(), 4u);
}

// With --webrtc, the offers, the peers by state and the refused checks are
// counted as they happen.
TEST(MetricsServer, CountsTheWebRtcPath) {
    Metered metered({"--webrtc", "127.0.0.1:0"});
    ASSERT_NE(metered.bridge.metrics_port(), 0);
    const auto webrtc_port = metered.bridge.webrtc_port();
    UdpPeer server, world, browser;
    auto offer = [&](const std::string& sdp) {
        auto client = metered.bridge.connect();
        EXPECT_TRUE(client && client->handshake(hello("127.0.0.1", server.port(), world.port())).is_text());
        EXPECT_TRUE(client->send_text(offer_message(sdp)));
        auto reply = client->read();
        EXPECT_TRUE(reply.is_text());
        return std::pair(std::move(client), reply.data);
    };
    auto [refused_client, refusal] = offer("v=0\r\n");
    EXPECT_NE(refusal.find(R"("error")"), std::string::npos) << refusal;
    auto [client, answer] = offer(browser_offer(CertificateFingerprint{}));
    const auto answer_sdp = std::string(boost::json::parse(answer).at("webrtc").at("answer").as_string());
    auto field = [&](std::string_view name) { return sdp_attribute(answer_sdp, name); };
    const auto username = field("ice-ufrag") + ":" + std::string(BROWSER_UFRAG);
    auto send_check = [&](std::string_view pwd) {
        auto check = connectivity_check(username, pwd);
        EXPECT_TRUE(browser.send_to("127.0.0.1", webrtc_port, std::string(check.begin(), check.end())));
    };
    send_check("wrongpasswordwrongpassword");
    send_check(field("ice-pwd"));
    EXPECT_TRUE(browser.receive());
    expect_counts(metered, {
                               {R"(quillmere_wsbridge_webrtc_offers_total{result="answered"})", "1"},
                               {R"(quillmere_wsbridge_webrtc_offers_total{result="refused"})", "1"},
                               {R"(quillmere_wsbridge_webrtc_peer_connections{state="answered"})", "0"},
                               {R"(quillmere_wsbridge_webrtc_peer_connections{state="ice_connected"})", "1"},
                               {R"(quillmere_wsbridge_webrtc_peer_connections{state="channel_open"})", "0"},
                               {R"(quillmere_wsbridge_webrtc_failures_total{kind="check"})", "1"},
                               {R"(quillmere_wsbridge_webrtc_failures_total{kind="dtls"})", "0"},
                               {R"(quillmere_wsbridge_webrtc_datagrams_total{direction="to_server"})", "0"},
                           });
    ASSERT_TRUE(client->close());
    expect_counts(metered, {{R"(quillmere_wsbridge_webrtc_peer_connections{state="ice_connected"})", "0"}});
}

TEST(MetricsServer, ReadyUntilADrainBeginsThenServiceUnavailableWhileHealthy) {
    UdpEcho login, world;
    Metered metered({"--drain-timeout", "10"});
    ASSERT_NE(metered.bridge.metrics_port(), 0);
    auto client = metered.bridge.connect();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->handshake(hello("127.0.0.1", login.port(), world.port())).data,
              ok_reply("127.0.0.1", login.port(), world.port()));

    struct Probe {
        std::string path;
        unsigned status;
        std::string body;
    };
    auto expect_probes = [&](std::initializer_list<Probe> probes) {
        for (const auto& probe : probes) {
            SCOPED_TRACE(probe.path);
            auto response = request(metered.bridge.metrics_port(), "GET", probe.path);
            EXPECT_EQ(response.status, probe.status);
            EXPECT_EQ(response.body, probe.body);
            EXPECT_EQ(response.headers["content-type"], "text/plain; charset=utf-8");
        }
    };
    expect_probes({{"/healthz", 200, "ok"}, {"/readyz", 200, "ready"}});

    auto drained = metered.bridge.begin_drain();
    expect_probes({{"/healthz", 200, "ok"}, {"/readyz", 503, "draining"}});
    // The relay runs on, and the scrape says so.
    ASSERT_TRUE(client->send_frame(login.port(), "still here"));
    EXPECT_EQ(client->read().data, frame_bytes(login.port(), "still here"));
    EXPECT_EQ(growth(metered.scrape(), metered.at_start, "quillmere_wsbridge_connections_open"), "1");

    ASSERT_TRUE(client->close());
    ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(drained.get(), 1u);
}

TEST(MetricsServer, AnswersGetAndHeadOnItsPathsAndNothingElse) {
    Metered metered({});
    ASSERT_NE(metered.bridge.metrics_port(), 0);
    const auto exposition = "text/plain; version=0.0.4; charset=utf-8";

    auto head = request(metered.bridge.metrics_port(), "HEAD", "/metrics");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.headers["content-type"], exposition);
    EXPECT_GT(std::stoul(head.headers["content-length"]), 2000u) << "HEAD gives the length GET's body has";
    auto get = request(metered.bridge.metrics_port(), "GET", "/metrics");
    EXPECT_EQ(get.headers["content-type"], exposition);
    EXPECT_TRUE(get.body.starts_with("# HELP quillmere_wsbridge_connections_accepted_total ")) << get.body;

    struct Case {
        std::string method, path;
        unsigned status;
        std::string allow;
    };
    const Case cases[] = {
        {"GET", "/", 404, ""},
        {"GET", "/metrics/x", 404, ""},
        {"PUT", "/nowhere", 404, ""},
        {"POST", "/metrics", 405, "GET, HEAD"},
        {"DELETE", "/readyz", 405, "GET, HEAD"},
        {"OPTIONS", "/healthz", 405, "GET, HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto response = request(metered.bridge.metrics_port(), c.method, c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers["allow"], c.allow);
    }

    // Kept alive: two requests on one connection, answered in turn.
    auto both = http_exchange(metered.bridge.metrics_port(),
                              "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(both.closed);
    auto first = take_response(both.bytes);
    auto second = take_response(both.bytes);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "ok");
    EXPECT_EQ(second->body, "ready");

    // A request head past the bound: 400, and the connection closes.
    auto oversized =
        http_exchange(metered.bridge.metrics_port(),
                      fmt::format("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: {}\r\n\r\n", std::string(8000, 'p')));
    EXPECT_TRUE(oversized.closed);
    auto refused = take_response(oversized.bytes);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);

    // The WebSocket port does not serve the metrics.
    auto on_ws_port =
        http_exchange(metered.bridge.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
    EXPECT_EQ(on_ws_port.bytes.find("quillmere_wsbridge_"), std::string::npos);
}

// The client waits far longer than the cut, so that a loaded machine's late
// cut still comes within it; a server that never cuts is not closed by then.
TEST(MetricsServer, AClientThatStallsIsCutAfterFiveSeconds) {
    Metered metered({});
    ASSERT_NE(metered.bridge.metrics_port(), 0);
    const auto started = Clock::now();
    auto stalled = http_exchange(metered.bridge.metrics_port(), "GET /metrics HTTP/1.1\r\nHost:", 40s);
    const auto waited = Clock::now() - started;
    EXPECT_TRUE(stalled.closed) << "not cut within 40 s";
    EXPECT_EQ(stalled.bytes, "");
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 15s);
}

}  // namespace
}  // namespace wsbridge::testing
