// Metrics and health (--metrics-listen), against the real binary on loopback:
// exact counts after a known sequence of connections, the scrape read by the
// Prometheus client's own parser, the health probes through a drain, the
// server's HTTP manners and its bind failure.

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/raw_ws.hpp"
#include "support/tls_support.hpp"
#include "support/webrtc_peer_fixture.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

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
// A plain HTTP client on a POSIX socket, with a deadline on every exchange.

struct Exchange {
    std::string bytes;    // everything the server sent
    bool closed = false;  // it closed the connection before the deadline
};

// Sends `request` on a new connection and reads until the server closes it
// or the deadline passes.
Exchange http_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds deadline = 5s) {
    Exchange result;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return result;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        auto n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const auto until = Clock::now() + deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd readable{fd, POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) break;
        char piece[4096];
        auto n = recv(fd, piece, sizeof piece, 0);
        if (n <= 0) {
            result.closed = true;
            break;
        }
        result.bytes.append(piece, static_cast<std::size_t>(n));
    }
    close(fd);
    return result;
}

struct HttpResponse {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Takes the first response off `bytes`: its head, and a body of its
// Content-Length (none for a HEAD request's response).
std::optional<HttpResponse> take_response(std::string& bytes, bool head_request = false) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpResponse response;
    std::istringstream lines(bytes.substr(0, end));
    std::string line;
    std::getline(lines, line);
    std::smatch status;
    if (!std::regex_search(line, status, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) return std::nullopt;
    response.status = static_cast<unsigned>(std::stoul(status[1]));
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (!value.empty() && value.back() == '\r') value.pop_back();
        response.headers[name] = value;
    }
    std::size_t length = head_request ? 0 : std::stoul(response.headers["content-length"]);
    if (bytes.size() < end + 4 + length) return std::nullopt;
    response.body = bytes.substr(end + 4, length);
    bytes.erase(0, end + 4 + length);
    return response;
}

HttpResponse request(std::uint16_t port, std::string_view method, std::string_view path) {
    auto got = http_exchange(port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", method, path));
    EXPECT_TRUE(got.closed) << "the server kept a Connection: close request open";
    auto response = take_response(got.bytes, method == "HEAD");
    if (!response) {
        ADD_FAILURE() << method << " " << path << ": no response in " << got.bytes;
        return {};
    }
    EXPECT_EQ(got.bytes, "") << "bytes after the response";
    return *response;
}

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

// The value of the one sample named exactly `series` ("name" or
// "name{label=\"value\"}"), as written; empty when there is none.
std::string sample(const std::string& scrape, const std::string& series) {
    std::istringstream lines(scrape);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
    return {};
}

using Expected = std::vector<std::pair<std::string, std::string>>;  // series, value as written

// Scrapes until every series shows its expected value, or for at most five
// seconds: a count lands just after the event a client sees (a datagram is
// counted once its write has completed). Then checks each, naming the
// series, and returns the last scrape.
std::string expect_scrape(const MeteredBridge& metered, const Expected& expected) {
    std::string scrape;
    const auto until = Clock::now() + 5s;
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

// A raw client whose upgrade carried `origin`: the status line it got.
std::unique_ptr<RawWsClient> upgraded_with_origin(const MeteredBridge& metered, std::string_view origin,
                                                  std::string_view expected_status) {
    auto client = RawWsClient::connect(metered.bridge.port);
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

void expect_closing_line(const MeteredBridge& metered, std::uint16_t client_port, std::string_view closing) {
    auto label = label_of(client_port);
    EXPECT_TRUE(metered.process().wait_for_err_line(fmt::format("[{}] {}", label, closing)))
        << label << " has no closing line " << closing << "\n" << metered.process().err();
}

// ---------------------------------------------------------------------------

constexpr const char* ALLOWED_ORIGIN = "https://game.example";

TEST(MetricsEndpoint, CountsAKnownSequenceExactly) {
    UdpEcho login, world;
    UdpPeer elsewhere;
    auto metered = start_metered({"--allow-origin", ALLOWED_ORIGIN, "--allow-dest",
                                  fmt::format("127.0.0.1:{}", login.port()), "--allow-dest",
                                  fmt::format("127.0.0.1:{}", world.port())});
    ASSERT_NE(metered.metrics_port, 0);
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

    const auto scrape = expect_scrape(metered, {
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
    EXPECT_EQ(sample(scrape, R"(quillmere_wsbridge_handshake_duration_seconds_bucket{le="1"})"), "2");
    EXPECT_LT(std::stod(sample(scrape, "quillmere_wsbridge_handshake_duration_seconds_sum")), 2.0);

    EXPECT_GT(std::stod(sample(scrape, "process_resident_memory_bytes")), 1e6);
    EXPECT_GE(std::stod(sample(scrape, "process_open_fds")), 5.0);  // the standard streams and two listeners
    EXPECT_GT(std::stod(sample(scrape, "process_max_fds")), std::stod(sample(scrape, "process_open_fds")));
    const auto now = static_cast<double>(std::time(nullptr));
    const auto started = std::stod(sample(scrape, "process_start_time_seconds"));
    EXPECT_LE(started, now + 1);
    EXPECT_GT(started, now - 120);
}

// Over TLS, a client that fails the TLS handshake (here: plain HTTP) counts
// as a TLS failure and as a handshake ended early; one that gets through is an
// ok handshake like any other.
TEST(MetricsEndpoint, CountsFailedTlsHandshakes) {
    TestCa ca;
    const auto pair = ca.issue("metered");
    UdpPeer login, world;
    auto metered = start_metered({"--tls-cert", pair.certificate, "--tls-key", pair.key});
    ASSERT_NE(metered.metrics_port, 0);

    auto scanner = RawWsClient::connect(metered.bridge.port);
    ASSERT_TRUE(scanner);
    ASSERT_TRUE(scanner->write(RawWsClient::upgrade_request()));
    EXPECT_TRUE(scanner->wait_closed(5s));
    TlsWsClient::Options trusting;
    trusting.trusted_ca = ca.certificate();
    auto client = TlsWsClient::connect(metered.bridge.port, trusting);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->handshake(hello("127.0.0.1", login.port(), world.port())).data,
              ok_reply("127.0.0.1", login.port(), world.port()));

    expect_scrape(metered, {
        {"quillmere_wsbridge_connections_accepted_total", "2"},
        {"quillmere_wsbridge_tls_handshake_failures_total", "1"},
        {R"(quillmere_wsbridge_handshakes_total{result="ok"})", "1"},
        {R"(quillmere_wsbridge_handshakes_total{result="closed_early"})", "1"},
    });
}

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
    for (const auto* line : {R"(quillmere_wsbridge_connections_open 1.0)",
                             R"(quillmere_wsbridge_handshakes_total{result="ok"} 1.0)",
                             R"(quillmere_wsbridge_datagrams_total{direction="to_server"} 1.0)",
                             R"(quillmere_wsbridge_payload_bytes_total{direction="to_client"} 7.0)",
                             R"(quillmere_wsbridge_handshake_duration_seconds_count 1.0)",
                             R"(quillmere_wsbridge_handshake_duration_seconds_bucket{le="+Inf"} 1.0)"})
        EXPECT_NE(python.out().find(std::string(line) + "\n"), std::string::npos) << line << "\n" << python.out();
}

TEST(MetricsEndpoint, CountsDroppedDatagramsByReason) {
    UdpPeer server, world, from_elsewhere("127.0.0.2"), from_another_port;
    auto metered = start_metered({"--max-datagram-rate", "1/1", "--max-warnings-per-second", "1"});
    ASSERT_NE(metered.metrics_port, 0);
    auto client = WsClient::connect("127.0.0.1", metered.bridge.port);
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
    expect_scrape(metered, {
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
    EXPECT_LT(count_occurrences(metered.process().err(), fmt::format("[{}] dropping datagram", label)), 4u);
}

// The WebRTC families appear with --webrtc only; the offers, the peers by
// state and the refused checks are counted as they happen.
TEST(MetricsEndpoint, CountsTheWebRtcPathWithWebRtcOnly) {
    auto without = start_metered({});
    ASSERT_NE(without.metrics_port, 0);
    EXPECT_EQ(without.scrape().find("webrtc"), std::string::npos);

    auto metered = start_metered({"--webrtc", "127.0.0.1:0"});
    ASSERT_NE(metered.metrics_port, 0);
    std::smatch port;
    auto line = metered.process().wait_for_err_line("webrtc listening on udp://", 0ms);
    ASSERT_TRUE(line && std::regex_search(*line, port, std::regex(R"(udp://127\.0\.0\.1:(\d+))")));
    const auto webrtc_port = static_cast<std::uint16_t>(std::stoi(port[1]));
    UdpPeer server, world, browser;
    auto offer = [&](const std::string& sdp) {
        auto client = WsClient::connect("127.0.0.1", metered.bridge.port);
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
    expect_scrape(metered, {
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
    expect_scrape(metered, {{R"(quillmere_wsbridge_webrtc_peer_connections{state="ice_connected"})", "0"}});
}

TEST(MetricsEndpoint, ReadyUntilADrainBeginsThenServiceUnavailableWhileHealthy) {
    UdpEcho login, world;
    auto metered = start_metered({"--drain-timeout", "10"});
    ASSERT_NE(metered.metrics_port, 0);
    auto client = WsClient::connect("127.0.0.1", metered.bridge.port);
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
            auto response = request(metered.metrics_port, "GET", probe.path);
            EXPECT_EQ(response.status, probe.status);
            EXPECT_EQ(response.body, probe.body);
            EXPECT_EQ(response.headers["content-type"], "text/plain; charset=utf-8");
        }
    };
    expect_probes({{"/healthz", 200, "ok"}, {"/readyz", 200, "ready"}});

    metered.process().kill(SIGTERM);
    ASSERT_TRUE(metered.process().wait_for_err_line("SIGTERM: stopped accepting; draining 1 connections"));
    expect_probes({{"/healthz", 200, "ok"}, {"/readyz", 503, "draining"}});
    // The relay runs on, and the scrape says so.
    ASSERT_TRUE(client->send_frame(login.port(), "still here"));
    EXPECT_EQ(client->read().data, frame_bytes(login.port(), "still here"));
    EXPECT_EQ(sample(metered.scrape(), "quillmere_wsbridge_connections_open"), "1");

    ASSERT_TRUE(client->close());
    auto status = metered.process().wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << metered.process().err();
}

TEST(MetricsEndpoint, AnswersGetAndHeadOnItsPathsAndNothingElse) {
    auto metered = start_metered({});
    ASSERT_NE(metered.metrics_port, 0);
    const auto exposition = "text/plain; version=0.0.4; charset=utf-8";

    auto head = request(metered.metrics_port, "HEAD", "/metrics");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.headers["content-type"], exposition);
    EXPECT_GT(std::stoul(head.headers["content-length"]), 2000u) << "HEAD gives the length GET's body has";
    auto get = request(metered.metrics_port, "GET", "/metrics");
    EXPECT_EQ(get.headers["content-type"], exposition);
    EXPECT_TRUE(get.body.starts_with("# HELP quillmere_wsbridge_connections_accepted_total ")) << get.body;

    struct Case {
        std::string method, path;
        unsigned status;
        std::string allow;
    };
    const Case cases[] = {
        {"GET", "/", 404, ""},          {"GET", "/metrics/x", 404, ""}, {"PUT", "/nowhere", 404, ""},
        {"POST", "/metrics", 405, "GET, HEAD"}, {"DELETE", "/readyz", 405, "GET, HEAD"},
        {"OPTIONS", "/healthz", 405, "GET, HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto response = request(metered.metrics_port, c.method, c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers["allow"], c.allow);
    }

    // Kept alive: two requests on one connection, answered in turn.
    auto both = http_exchange(metered.metrics_port,
                         "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(both.closed);
    auto first = take_response(both.bytes);
    auto second = take_response(both.bytes);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "ok");
    EXPECT_EQ(second->body, "ready");

    // A request head past the bound: 400, and the connection closes.
    auto oversized = http_exchange(metered.metrics_port,
                              fmt::format("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: {}\r\n\r\n", std::string(8000, 'p')));
    EXPECT_TRUE(oversized.closed);
    auto refused = take_response(oversized.bytes);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);

    // The WebSocket port does not serve the metrics.
    auto on_ws_port = http_exchange(metered.bridge.port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(on_ws_port.bytes.find("quillmere_wsbridge_"), std::string::npos);
}

TEST(MetricsEndpoint, AClientThatStallsIsCutAfterFiveSeconds) {
    auto metered = start_metered({});
    ASSERT_NE(metered.metrics_port, 0);
    const auto started = Clock::now();
    auto stalled = http_exchange(metered.metrics_port, "GET /metrics HTTP/1.1\r\nHost:", 9s);
    const auto waited = Clock::now() - started;
    EXPECT_TRUE(stalled.closed);
    EXPECT_EQ(stalled.bytes, "");
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 8s);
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
        {address, fmt::format("Error: bind metrics {}\n\nCaused by:\n    Address already in use (os error 98)\n",
                              address)},
        {"localhost:9100",
         "Error: invalid --metrics-listen value: localhost:9100\n\nCaused by:\n    invalid socket address syntax\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Process bridge(bridge_binary(), Process::Options{{"--listen", "127.0.0.1:0", "--metrics-listen", c.value},
                                                         {{"QUILLMERE_LOG", "info"}}, {}, {}});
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
