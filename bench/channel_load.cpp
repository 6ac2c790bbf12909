// A load run over the WebRTC data channel of a running bridge (--webrtc),
// for profiling the bridge under it (callgrind, per-thread CPU): N browser
// stand-ins (a DTLS client and an SCTP association each, over a UDP socket of
// their own) open the channel, then every round each sends one datagram over
// it to a UDP echo server in this process and waits for its echo to come back
// over the channel. With --websocket the same rounds go over the WebSocket
// instead, for the comparison. Loopback only.
//
//   wsbridge-channel-load WS_PORT WEBRTC_PORT [--peers N] [--rounds R]
//                         [--payload BYTES] [--interval-ms MS] [--websocket] [--hold]
//
// Prints the datagrams relayed each way and the set-up and run times. With
// --hold it prints "open" once every peer is set up and "relayed" after the
// rounds, and waits for a line on standard input after each: a profiler can
// take its counts of the rounds alone in between.

#include "support/dtls_client.hpp"
#include "support/fixture.hpp"
#include "support/webrtc_peer_fixture.hpp"
#include "support/ws_client.hpp"

#include "webrtc/sctp_association.hpp"

#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wsbridge::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Options {
    std::uint16_t ws_port = 0;
    std::uint16_t webrtc_port = 0;
    int peers = 8;
    int rounds = 1000;
    std::size_t payload = 100;
    int interval_ms = 0;
    bool websocket = false;
    bool hold = false;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "channel-load: %s\n", why.c_str());
    std::exit(1);
}

// A UDP socket on 127.0.0.1 that never blocks.
class Udp {
public:
    Udp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind udp");
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~Udp() { ::close(fd_); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    void send_to(std::uint16_t port, const std::uint8_t* data, std::size_t size) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        (void)::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // One datagram and its source port, if any waits.
    std::optional<std::pair<Bytes, std::uint16_t>> receive() const {
        std::uint8_t buffer[65536];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) return std::nullopt;
        return std::pair{Bytes(buffer, buffer + n), ntohs(from.sin_port)};
    }
    bool wait(std::chrono::milliseconds timeout) const {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The far side: echoes every datagram to where it came from.
class Echo {
public:
    Echo() : thread_([this] { run(); }) {}
    ~Echo() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return udp_.port(); }

private:
    void run() {
        while (!stop_) {
            if (!udp_.wait(50ms)) continue;
            while (auto datagram = udp_.receive())
                udp_.send_to(datagram->second, datagram->first.data(), datagram->first.size());
        }
    }
    Udp udp_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One browser tab: its WebSocket, and over its own UDP socket the DTLS client
// and the association of its data channel.
class Browser {
public:
    Browser(const Options& options, std::uint16_t server_port) : options_(options), server_port_(server_port) {}

    void open_websocket() {
        ws_ = WsClient::connect("127.0.0.1", options_.ws_port);
        if (!ws_) fail("connect the WebSocket");
        const auto reply = ws_->handshake(hello("127.0.0.1", server_port_, std::nullopt));
        if (reply.data.find(R"("ok":true)") == std::string::npos) fail("handshake: " + reply.data);
    }

    void open_channel() {
        if (!ws_->send_text(offer_message(browser_offer(dtls_.fingerprint())))) fail("send the offer");
        const auto reply = ws_->read();
        const auto answer = std::string(boost::json::parse(reply.data).at("webrtc").at("answer").as_string());
        const auto ufrag = sdp_attribute(answer, "ice-ufrag"), pwd = sdp_attribute(answer, "ice-pwd");
        send(connectivity_check(ufrag + ":" + std::string(BROWSER_UFRAG), pwd));
        if (!udp_.wait(5s) || !udp_.receive()) fail("no answer to the connectivity check");
        for (const auto& datagram : dtls_.step()) send(datagram);
        pump_until([this] { return dtls_.connected(); }, "DTLS");
        auto association = SctpAssociation::connect(5000, 5000);
        if (!association) fail("start the association");
        sctp_.emplace(std::move(*association));
        pump_until([this] { return sctp_->state() == SctpState::open; }, "the data channel");
    }

    void send_datagram(const std::string& payload) {
        const auto frame = frame_bytes(server_port_, payload);
        if (options_.websocket) {
            if (!ws_->send_frame(server_port_, payload)) fail("send over the WebSocket");
            return;
        }
        if (!sctp_->send(Bytes(frame.begin(), frame.end()))) return;  // lost, as a datagram may be
        flush();
    }

    // Reads what arrived; the datagrams that came back. The WebSocket client
    // waits for its one (a read that timed out would end it).
    int collect() {
        if (options_.websocket) return ws_->read(5s).is_binary() ? 1 : 0;
        while (auto datagram = udp_.receive()) {
            for (const auto& reply : dtls_.deliver(datagram->first)) send(reply);
            for (const auto& packet : std::exchange(dtls_.received, {})) sctp_->receive(packet);
        }
        flush();
        return static_cast<int>(sctp_->take_messages().size());
    }

    // Sends what the association's timers produced.
    void flush() {
        if (!sctp_) return;
        for (const auto& packet : sctp_->take_outgoing())
            for (const auto& record : dtls_.write(packet)) send(record);
    }

    int fd() const { return options_.websocket ? -1 : udp_.fd(); }

private:
    void send(const Bytes& datagram) { udp_.send_to(options_.webrtc_port, datagram.data(), datagram.size()); }

    template <class Done>
    void pump_until(Done done, const char* what) {
        const auto deadline = Clock::now() + 10s;
        while (!done()) {
            if (Clock::now() > deadline) fail(std::string("timed out opening ") + what);
            handle_sctp_timers(10ms);
            flush();
            if (!udp_.wait(10ms)) continue;
            while (auto datagram = udp_.receive()) {
                for (const auto& reply : dtls_.deliver(datagram->first)) send(reply);
                if (sctp_)
                    for (const auto& packet : std::exchange(dtls_.received, {})) sctp_->receive(packet);
            }
            flush();
        }
    }

    const Options& options_;
    std::uint16_t server_port_;
    std::unique_ptr<WsClient> ws_;
    Udp udp_;
    DtlsClient dtls_;
    std::optional<SctpAssociation> sctp_;
};

Options parse(int argc, char** argv) {
    if (argc < 3) fail("usage: wsbridge-channel-load WS_PORT WEBRTC_PORT [--peers N] [--rounds R] [--payload B] "
                       "[--interval-ms MS] [--websocket]");
    Options options;
    options.ws_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    options.webrtc_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] {
            if (i + 1 == argc) fail(arg + " needs a value");
            return std::atoi(argv[++i]);
        };
        if (arg == "--peers") options.peers = value();
        else if (arg == "--rounds") options.rounds = value();
        else if (arg == "--payload") options.payload = static_cast<std::size_t>(value());
        else if (arg == "--interval-ms") options.interval_ms = value();
        else if (arg == "--websocket") options.websocket = true;
        else if (arg == "--hold") options.hold = true;
        else fail("unknown option " + arg);
    }
    return options;
}

void hold(const Options& options, const char* what) {
    if (!options.hold) return;
    std::printf("%s\n", what);
    std::fflush(stdout);
    char line[16];
    (void)std::fgets(line, sizeof line, stdin);
}

int run(const Options& options) {
    Echo echo;
    std::vector<std::unique_ptr<Browser>> browsers;
    const auto started = Clock::now();
    for (int i = 0; i < options.peers; ++i) {
        browsers.push_back(std::make_unique<Browser>(options, echo.port()));
        browsers.back()->open_websocket();
        if (!options.websocket) browsers.back()->open_channel();
    }
    hold(options, "open");
    const auto opened = Clock::now();
    const std::string payload(options.payload, 'x');
    long sent = 0, echoed = 0;
    auto last_timers = Clock::now();
    for (int round = 0; round < options.rounds; ++round) {
        for (auto& browser : browsers) browser->send_datagram(payload);
        sent += options.peers;
        // Each round waits for its echoes, a while at most: a lost one is counted as lost.
        int due = options.peers;
        const auto deadline = Clock::now() + 1s;
        while (due > 0 && Clock::now() < deadline) {
            std::vector<pollfd> fds;
            for (auto& browser : browsers)
                if (browser->fd() >= 0) fds.push_back({browser->fd(), POLLIN, 0});
            if (!fds.empty()) ::poll(fds.data(), fds.size(), 5);
            for (auto& browser : browsers) due -= browser->collect();
            const auto now = Clock::now();
            if (now - last_timers >= 20ms) {
                handle_sctp_timers(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_timers));
                last_timers = now;
                for (auto& browser : browsers) browser->flush();
            }
        }
        echoed += options.peers - due;
        if (options.interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.interval_ms));
    }
    const auto done = Clock::now();
    hold(options, "relayed");
    using ms = std::chrono::milliseconds;
    std::printf("%s: %d peers, %ld datagrams sent, %ld echoed back; set-up %lld ms, run %lld ms\n",
                options.websocket ? "websocket" : "data channel", options.peers, sent, echoed,
                static_cast<long long>(std::chrono::duration_cast<ms>(opened - started).count()),
                static_cast<long long>(std::chrono::duration_cast<ms>(done - opened).count()));
    return echoed == sent ? 0 : 3;
}

}  // namespace
}  // namespace wsbridge::testing

int main(int argc, char** argv) { return wsbridge::testing::run(wsbridge::testing::parse(argc, argv)); }
