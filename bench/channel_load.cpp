// A load run over the WebRTC data channel of a running bridge (--webrtc): N
// browser stand-ins (a DTLS client and an SCTP association each, over a UDP
// socket of their own) open the channel, a bounded number at a time, and keep
// it with ICE consent checks as a browser does (a signed Binding request every
// 4 to 6 s each). With --websocket the same load goes over the WebSocket
// instead, for the comparison; with --webtransport over a WebTransport session
// of each peer's (a bridge run with --webtransport: each peer reads the port,
// token and certificate hash its handshake reply offers and opens the session
// over a UDP socket of its own; WEBRTC_PORT is not used then, and the set-up
// time of each session is reported). Loopback only; every run ends by
// --max-seconds.
//
//   wsbridge-channel-load WS_PORT WEBRTC_PORT [--peers N] [--setup-parallel P] [--websocket | --webtransport]
//       rounds (the default): every round each peer sends one datagram and
//       waits for its echo. [--rounds R] [--payload B] [--interval-ms MS]
//       [--hold]: prints "open" once every peer is set up and "relayed" after
//       the rounds, and waits for a line on standard input after each, so a
//       profiler can take its counts of the rounds alone in between.
//   ... --gametick [--duration S] [--rate HZ] [--size B] [--warmup S] [--grace S]
//       [--threads T] [--late-ms MS] [--pid PID] [--udp-port L --world-port W] [--target NAME]
//       the game tick of wsbridge-loadgen: every peer sends one datagram to
//       each of the two ports per tick on a fixed schedule, phases spread
//       evenly; one JSON object in loadgen's result format (round trip, loss,
//       the target's CPU per relayed datagram and per thread, whether the
//       generator kept its schedule).
// Without --udp-port the echo servers run in this process.

#include "support/dtls_client.hpp"
#include "support/raw_ws.hpp"
#include "support/webrtc_peer_fixture.hpp"
#include "support/webtransport_client.hpp"
#include "support/webtransport_offer.hpp"

#include "webrtc/sctp_association.hpp"
#include "webrtc/stun.hpp"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wsbridge::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::uint32_t clamp_ns(Clock::duration d) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), 0, UINT32_MAX));
}

struct Options {
    std::uint16_t ws_port = 0;
    std::uint16_t webrtc_port = 0;
    int peers = 8;
    int setup_parallel = 16;
    bool websocket = false;
    bool webtransport = false;
    // rounds
    int rounds = 1000;
    std::size_t payload = 100;
    int interval_ms = 0;
    bool hold = false;
    // game tick
    bool gametick = false;
    double duration = 30;
    double rate = 30;
    std::size_t size = 120;
    double warmup = 1;
    double grace = 1;
    int threads = 2;
    double late_ms = 5;
    int pid = 0;
    std::uint16_t udp_port = 0;
    std::uint16_t world_port = 0;
    std::string target;
    int max_seconds = 300;

    bool channel() const { return !websocket && !webtransport; }
    // The path the datagrams take, as the results name it.
    const char* path() const { return websocket ? "websocket" : webtransport ? "webtransport" : "data channel"; }
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "channel-load: %s\n", why.c_str());
    std::exit(1);
}

// RFC 7983: the first byte tells STUN (0-3) from DTLS (20-63).
bool is_stun(const Bytes& datagram) { return !datagram.empty() && datagram[0] < 4; }

// A UDP socket on 127.0.0.1 that never blocks.
class Udp {
public:
    Udp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind udp");
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~Udp() { ::close(fd_); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    // Safe from any thread: a consent check goes out beside the owner's sends.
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

// The far side, when no echo servers were named: echoes every datagram to where it came from.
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

// A Binding request as a browser sends it on a nominated pair, with a
// transaction id of its own each time; the set-up's first one nominates.
Bytes binding_request(const std::string& username, const std::string& pwd, bool nominate) {
    thread_local std::mt19937 random{std::random_device{}()};
    stun::TransactionId id{};
    for (auto& byte : id) byte = static_cast<std::uint8_t>(random());
    stun::MessageBuilder builder(stun::BINDING_REQUEST, id);
    builder.add(stun::USERNAME, username).add(stun::ICE_CONTROLLING, Bytes(8, 1));
    if (nominate) builder.add(stun::USE_CANDIDATE, Bytes{});
    auto bytes = builder.add(stun::PRIORITY, Bytes{0x6e, 0x7f, 0x1e, 0xff}).add_integrity(pwd).add_fingerprint().finish();
    if (!bytes) fail("build a Binding request");
    return *bytes;
}

std::string hello_json(std::uint16_t login_port, std::uint16_t world_port) {
    return R"({"v":1,"host":"127.0.0.1","login_port":)" + std::to_string(login_port) +
           R"(,"world_port":)" + std::to_string(world_port) + "}";
}

std::string framed(std::uint16_t port, const std::uint8_t* payload, std::size_t size) {
    std::string frame{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    frame.append(reinterpret_cast<const char*>(payload), size);
    return frame;
}

// One browser tab: its WebSocket, and over its own UDP socket the DTLS client
// and the association of its data channel. One thread uses it at a time; the
// consent checks alone go out from another.
class Browser {
public:
    explicit Browser(const Options& options) : options_(options) {}

    // Opens the WebSocket and, unless --websocket, the channel; the failure's text if any.
    std::string open(std::uint16_t login_port, std::uint16_t world_port) {
        ws_ = RawWsClient::connect(options_.ws_port, 10s);
        if (!ws_) return "connect the WebSocket";
        if (!ws_->upgrade(10s)) return "upgrade the WebSocket";
        if (!ws_->send(FrameSpec(opcode::text), hello_json(login_port, world_port), 10s)) return "send the handshake";
        const auto reply = ws_->read_frame(10s);
        if (!reply.is_frame() || reply->payload.find(R"("ok":true)") == std::string::npos)
            return "handshake: " + (reply.is_frame() ? reply->payload : to_string(reply.status));
        if (options_.webtransport) return open_session(reply->payload);
        return options_.websocket ? std::string{} : open_channel();
    }

    // Sends one datagram to `port`, over the channel or the WebSocket.
    bool send(std::uint16_t port, const std::uint8_t* payload, std::size_t size) {
        const auto frame = framed(port, payload, size);
        if (options_.websocket) return ws_->send(FrameSpec(opcode::binary), frame, 1s);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
        if (session_) return session_->send_datagram(std::span(bytes, frame.size())) || session_is_open();
        if (sctp_->send(std::span(bytes, frame.size()))) flush();  // a refused one is lost, as a datagram may be
        return true;
    }

    // Hands every datagram that came back to on_datagram(port, payload, size);
    // false once the WebSocket has ended.
    template <class OnDatagram>
    bool collect(OnDatagram on_datagram) {
        if (options_.websocket) return collect_websocket(on_datagram);
        if (session_) return collect_session(on_datagram);
        while (auto datagram = udp_->receive()) deliver(datagram->first);
        for (const auto& message : sctp_->take_messages())
            if (message.size() >= 2) on_datagram(static_cast<std::uint16_t>(message[0] << 8 | message[1]),
                                                 message.data() + 2, message.size() - 2);
        flush();
        return true;
    }

    // Sends what the association's or the session's timers produced.
    void flush() {
        if (session_) session_->pump();
        if (!sctp_) return;
        for (const auto& packet : sctp_->take_outgoing())
            for (const auto& record : dtls_->write(packet)) send_udp(record);
    }

    // A consent check, from the thread that keeps them; nothing before the channel is open.
    void check_consent() {
        if (!open_.load(std::memory_order_acquire)) return;
        send_udp(binding_request(check_username_, check_pwd_, false));
        consent_sent_.fetch_add(1, std::memory_order_relaxed);
    }

    // Ends the WebSocket as a browser closing its tab does, with a Close (1000).
    void start_closing() {
        if (ws_) (void)ws_->send(FrameSpec(opcode::close), std::string("\x03\xe8", 2), 1s);
        if (session_) session_->close();
    }
    bool wait_closed(std::chrono::milliseconds timeout) { return !ws_ || ws_->wait_closed(timeout); }

    int fd() const { return options_.websocket ? ws_->fd() : session_ ? session_->fd() : udp_->fd(); }
    // From the session's first packet to its 200, for a peer whose session opened.
    Clock::duration session_setup() const { return session_setup_; }
    std::uint64_t consent_sent() const { return consent_sent_.load(); }
    std::uint64_t consent_answered() const { return consent_answered_; }

private:
    std::string open_channel() {
        udp_.emplace();
        dtls_ = std::make_unique<DtlsClient>();
        if (!ws_->send(FrameSpec(opcode::text), offer_message(browser_offer(dtls_->fingerprint())), 10s))
            return "send the offer";
        const auto reply = ws_->read_frame(10s);
        if (!reply.is_frame()) return "no answer to the offer: " + to_string(reply.status);
        std::string answer;
        try {
            answer = std::string(boost::json::parse(reply->payload).at("webrtc").at("answer").as_string());
        } catch (const std::exception&) {
            return "the offer's reply is no answer: " + reply->payload;
        }
        check_username_ = sdp_attribute(answer, "ice-ufrag") + ":" + std::string(BROWSER_UFRAG);
        check_pwd_ = sdp_attribute(answer, "ice-pwd");
        send_udp(binding_request(check_username_, check_pwd_, true));
        if (!pump_until([this] { return consent_answered_ > 0; })) return "no answer to the connectivity check";
        for (const auto& datagram : dtls_->step()) send_udp(datagram);
        if (!pump_until([this] { return dtls_->connected(); })) return "timed out in the DTLS handshake";
        auto association = SctpAssociation::connect(5000, 5000);
        if (!association) return "start the association";
        sctp_.emplace(std::move(*association));
        if (!pump_until([this] { return sctp_->state() == SctpState::open; })) return "timed out opening the channel";
        open_.store(true, std::memory_order_release);
        return {};
    }

    // Opens the session the reply offers, trusting the certificate it names.
    std::string open_session(const std::string& reply) {
        const auto offer = test::read_webtransport_offer(reply);
        if (!offer) return fmt::format("{:#}", offer.error());
        const auto session = test::session_options(*offer);
        if (!session) return fmt::format("{:#}", session.error());
        const auto started = Clock::now();
        auto client = test::WebTransportUdpClient::start(*session);
        if (!client) return fmt::format("start the WebTransport session: {:#}", client.error());
        if (auto opened = (*client)->open(10s); !opened)
            return fmt::format("open the WebTransport session on port {}: {:#}", offer->port, opened.error());
        session_setup_ = Clock::now() - started;
        session_ = std::move(*client);
        const std::size_t frame = 2 + (options_.gametick ? options_.size : options_.payload);
        const std::size_t room = session_->client().datagram_room();
        if (frame > room)
            return fmt::format("a frame of {} bytes does not fit one WebTransport datagram ({} bytes)", frame, room);
        return {};
    }

    bool session_is_open() const { return session_->client().state() == test::SessionState::open; }

    // False once the session has ended: the frames would go over the WebSocket then.
    template <class OnDatagram>
    bool collect_session(OnDatagram on_datagram) {
        session_->pump();
        for (const auto& datagram : session_->take_datagrams())
            if (datagram.size() >= 2)
                on_datagram(static_cast<std::uint16_t>(datagram[0] << 8 | datagram[1]), datagram.data() + 2,
                            datagram.size() - 2);
        return session_is_open();
    }

    template <class OnDatagram>
    bool collect_websocket(OnDatagram on_datagram) {
        for (;;) {
            const auto read = ws_->read_frame(0ms);
            if (read.status == FrameRead::Status::timed_out) return true;
            if (!read.is_frame()) return false;
            const auto& payload = read->payload;
            if (read->opcode == opcode::binary && payload.size() >= 2)
                on_datagram(static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                       static_cast<std::uint8_t>(payload[1])),
                            reinterpret_cast<const std::uint8_t*>(payload.data()) + 2, payload.size() - 2);
        }
    }

    void deliver(const Bytes& datagram) {
        if (is_stun(datagram)) {
            ++consent_answered_;
            return;
        }
        for (const auto& reply : dtls_->deliver(datagram)) send_udp(reply);
        if (sctp_)
            for (const auto& packet : std::exchange(dtls_->received, {})) sctp_->receive(packet);
    }

    // Runs the handshakes on until `done`, 10 s at most; the SCTP timers run on
    // the timer thread, the DTLS client's retransmissions here.
    template <class Done>
    bool pump_until(Done done) {
        const auto deadline = Clock::now() + 10s;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            if (!dtls_->connected() && DTLSv1_handle_timeout(dtls_->ssl()) > 0)
                for (const auto& datagram : dtls_->take_outgoing()) send_udp(datagram);
            flush();
            if (!udp_->wait(10ms)) continue;
            while (auto datagram = udp_->receive()) deliver(datagram->first);
            flush();
        }
        return true;
    }

    void send_udp(const Bytes& datagram) const { udp_->send_to(options_.webrtc_port, datagram.data(), datagram.size()); }

    const Options& options_;
    std::unique_ptr<RawWsClient> ws_;
    std::optional<Udp> udp_;
    std::unique_ptr<DtlsClient> dtls_;
    std::optional<SctpAssociation> sctp_;
    std::unique_ptr<test::WebTransportUdpClient> session_;
    Clock::duration session_setup_{};
    std::string check_username_, check_pwd_;
    std::atomic<bool> open_{false};
    std::atomic<std::uint64_t> consent_sent_{0};
    std::uint64_t consent_answered_ = 0;  // the owner's count of Binding responses
};

// The thread beside the load: runs every association's timers (which only
// one thread may do) and sends each open channel's consent checks.
class Upkeep {
public:
    Upkeep(const Options& options, std::vector<std::unique_ptr<Browser>>& browsers)
        : options_(options), browsers_(browsers), thread_([this] { run(); }) {}
    ~Upkeep() {
        stop_ = true;
        thread_.join();
    }

private:
    // Browsers send one every 4 to 6 s; the bridge lets a channel go 30 s after the last.
    void run() {
        std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<int> interval_ms(4000, 6000);
        std::vector<Clock::time_point> next_check(browsers_.size());
        for (auto& next : next_check) next = Clock::now() + std::chrono::milliseconds(interval_ms(random));
        auto last_timers = Clock::now();
        while (!stop_) {
            std::this_thread::sleep_for(10ms);
            const auto now = Clock::now();
            if (options_.channel()) {
                handle_sctp_timers(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_timers));
                last_timers = now;
            }
            for (std::size_t i = 0; i < browsers_.size() && options_.channel(); ++i) {
                if (now < next_check[i]) continue;
                browsers_[i]->check_consent();
                next_check[i] = now + std::chrono::milliseconds(interval_ms(random));
            }
        }
    }

    const Options& options_;
    std::vector<std::unique_ptr<Browser>>& browsers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Opens every browser, --setup-parallel at a time; the ones that opened.
struct SetUp {
    std::vector<Browser*> opened;
    int failed = 0;
    std::string first_error;
    double seconds = 0;
    std::vector<std::uint32_t> session_setup_ns;  // each opened WebTransport session's
};

SetUp open_all(const Options& options, std::vector<std::unique_ptr<Browser>>& browsers, std::uint16_t login_port,
               std::uint16_t world_port) {
    SetUp result;
    std::vector<char> ok(browsers.size(), 0);
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    const auto started = Clock::now();
    std::vector<std::thread> openers;
    for (int t = 0; t < std::max(1, options.setup_parallel); ++t)
        openers.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < browsers.size();) {
                const auto failure = browsers[i]->open(login_port, world_port);
                if (failure.empty()) {
                    ok[i] = 1;
                    continue;
                }
                std::lock_guard guard(lock);
                if (result.failed++ == 0) result.first_error = failure;
            }
        });
    for (auto& opener : openers) opener.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (std::size_t i = 0; i < browsers.size(); ++i)
        if (ok[i]) result.opened.push_back(browsers[i].get());
    if (options.webtransport)
        for (auto* browser : result.opened) result.session_setup_ns.push_back(clamp_ns(browser->session_setup()));
    return result;
}

// Closes every WebSocket and waits, 5 s in all at most, for the bridge to end them.
void close_all(std::vector<std::unique_ptr<Browser>>& browsers) {
    for (auto& browser : browsers) browser->start_closing();
    const auto deadline = Clock::now() + 5s;
    for (auto& browser : browsers)
        browser->wait_closed(std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
}

// ---------------------------------------------------------------------------
// Rounds: one datagram per peer, then its echo

int run_rounds(const Options& options, std::vector<Browser*>& browsers, std::uint16_t port,
               const std::function<void(const char*)>& hold) {
    const std::string payload(options.payload, 'x');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    long sent = 0, echoed = 0;
    const auto peers = static_cast<int>(browsers.size());
    const auto started = Clock::now();
    for (int round = 0; round < options.rounds; ++round) {
        for (auto* browser : browsers) browser->send(port, bytes, payload.size());
        sent += peers;
        // Each round waits for its echoes, a while at most: a lost one is counted as lost.
        int due = peers;
        const auto deadline = Clock::now() + 1s;
        while (due > 0 && Clock::now() < deadline) {
            std::vector<pollfd> fds;
            for (auto* browser : browsers) fds.push_back({browser->fd(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 5);
            for (auto* browser : browsers) browser->collect([&](auto...) { --due; });
        }
        echoed += peers - due;
        if (options.interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.interval_ms));
    }
    const auto done = Clock::now();
    hold("relayed");
    std::printf("%s: %d peers, %ld datagrams sent, %ld echoed back; run %lld ms\n", options.path(), peers, sent, echoed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(done - started).count()));
    return echoed == sent ? 0 : 3;
}

// ---------------------------------------------------------------------------
// Game tick: loadgen's schedule, over the channel or the WebSocket

constexpr std::size_t LEDGER_SLOTS = 1024;  // a datagram older than this many sends is late
constexpr std::size_t PAYLOAD_HEADER = 13;  // player id (4), port index (1), sequence (8)

struct Ledger {
    std::uint64_t next_seq = 0;
    std::uint64_t echoed = 0;
    std::vector<Clock::time_point> sent_at = std::vector<Clock::time_point>(LEDGER_SLOTS);
};

struct Player {
    Browser* browser = nullptr;
    std::uint32_t id = 0;  // 0 .. peers-1: its phase
    Ledger ports[2];
    bool ended = false;
};

struct Counters {
    std::uint64_t sent = 0, ok = 0, bad = 0, lost = 0, late = 0, conn_errors = 0, conns_with_loss = 0;
    std::uint64_t measured_sent = 0, measured_echoes = 0, ticks = 0, ticks_late = 0, ticks_behind = 0;
    std::vector<std::uint32_t> latency_ns, lateness_ns;
    std::string first_error;

    void add(const Counters& o) {
        sent += o.sent, ok += o.ok, bad += o.bad, lost += o.lost, late += o.late, conn_errors += o.conn_errors;
        conns_with_loss += o.conns_with_loss, measured_sent += o.measured_sent, measured_echoes += o.measured_echoes;
        ticks += o.ticks, ticks_late += o.ticks_late, ticks_behind += o.ticks_behind;
        latency_ns.insert(latency_ns.end(), o.latency_ns.begin(), o.latency_ns.end());
        lateness_ns.insert(lateness_ns.end(), o.lateness_ns.begin(), o.lateness_ns.end());
        if (first_error.empty()) first_error = o.first_error;
    }
};

struct Schedule {
    Clock::time_point first_tick, begin, end;
    Clock::duration period;
    int players = 0;
    std::uint16_t ports[2] = {0, 0};
    bool in_window(Clock::time_point t) const { return t >= begin && t < end; }
};

std::uint8_t pattern_byte(std::uint64_t seq, std::size_t at) { return static_cast<std::uint8_t>(seq + at); }

void fill_payload(std::vector<std::uint8_t>& out, std::uint32_t id, int port_index, std::uint64_t seq) {
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    out[4] = static_cast<std::uint8_t>(port_index);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(5 + i)] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    for (std::size_t at = PAYLOAD_HEADER; at < out.size(); ++at) out[at] = pattern_byte(seq, at);
}

// The sequence number of an intact echo of `id`'s datagram to `port_index`.
std::optional<std::uint64_t> check_payload(const std::uint8_t* data, std::size_t size, std::size_t expected,
                                           std::uint32_t id, int port_index) {
    if (size != expected || size < PAYLOAD_HEADER) return std::nullopt;
    std::uint32_t got_id = 0;
    for (int i = 0; i < 4; ++i) got_id = got_id << 8 | data[i];
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = seq << 8 | data[5 + i];
    if (got_id != id || data[4] != port_index) return std::nullopt;
    for (std::size_t at = PAYLOAD_HEADER; at < size; ++at)
        if (data[at] != pattern_byte(seq, at)) return std::nullopt;
    return seq;
}

// One generator thread: its share of the players, their ticks on an absolute
// schedule (a late tick does not shift the ones after it), and their echoes.
class TickThread {
public:
    TickThread(const Options& options, const Schedule& schedule, std::vector<Player*> players)
        : options_(options), schedule_(schedule), players_(std::move(players)),
          payload_(options.size), thread_([this] { run(); }) {}
    void join() { thread_.join(); }
    const Counters& counters() const { return counters_; }

private:
    using Due = std::pair<Clock::time_point, std::size_t>;  // next tick, player

    void run() {
        epoll_ = ::epoll_create1(0);
        std::priority_queue<Due, std::vector<Due>, std::greater<>> ticks;
        for (std::size_t i = 0; i < players_.size(); ++i) {
            epoll_event event{EPOLLIN, {.u64 = i}};
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, players_[i]->browser->fd(), &event);
            ticks.push({schedule_.first_tick + schedule_.period * players_[i]->id / schedule_.players, i});
        }
        auto last_send = Clock::now(), last_flush = Clock::now();
        for (;;) {
            auto now = Clock::now();
            while (!ticks.empty() && ticks.top().first <= now) {
                auto [due, i] = ticks.top();
                ticks.pop();
                if (!tick(*players_[i], due, now)) continue;
                last_send = now = Clock::now();
                if (due + schedule_.period < schedule_.end) ticks.push({due + schedule_.period, i});
            }
            const auto stop_at = std::max(schedule_.end, last_send) + seconds(options_.grace);
            if (ticks.empty() && now >= stop_at) break;
            if (now - last_flush >= 20ms) {
                for (auto* player : players_) player->browser->flush();
                last_flush = now;
            }
            auto wake = std::min(ticks.empty() ? stop_at : ticks.top().first, last_flush + 20ms);
            wait(wake - Clock::now());
        }
        for (auto* player : players_) count_losses(*player);
        ::close(epoll_);
    }

    // Counts the tick, sends to both ports; false when the player's WebSocket failed.
    bool tick(Player& player, Clock::time_point due, Clock::time_point fired) {
        if (player.ended) return false;
        note_tick(due, fired);
        for (int port_index : {0, 1}) {
            auto& ledger = player.ports[port_index];
            const auto seq = ledger.next_seq++;
            fill_payload(payload_, player.id, port_index, seq);
            const auto now = Clock::now();
            ledger.sent_at[seq % LEDGER_SLOTS] = now;
            ++counters_.sent;
            if (schedule_.in_window(now)) ++counters_.measured_sent;
            if (!player.browser->send(schedule_.ports[port_index], payload_.data(), payload_.size()))
                return end(player, options_.webtransport ? "send over the session" : "send over the WebSocket");
        }
        return true;
    }

    // A tick counts late past --late-ms, and behind once it fired after the next one was due.
    void note_tick(Clock::time_point due, Clock::time_point fired) {
        if (!schedule_.in_window(due)) return;
        const auto lateness = fired - due;
        ++counters_.ticks;
        counters_.lateness_ns.push_back(clamp_ns(lateness));
        if (lateness > std::chrono::duration<double, std::milli>(options_.late_ms)) ++counters_.ticks_late;
        if (lateness >= schedule_.period) ++counters_.ticks_behind;
    }

    void wait(Clock::duration timeout) {
        timeout = std::max(timeout, Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        epoll_event events[64];
        const int n = ::epoll_pwait2(epoll_, events, 64, &ts, nullptr);
        for (int e = 0; e < n; ++e) receive(*players_[events[e].data.u64]);
    }

    void receive(Player& player) {
        if (player.ended) return;
        const bool alive = player.browser->collect([&](std::uint16_t port, const std::uint8_t* data, std::size_t size) {
            note_echo(player, port, data, size);
        });
        if (!alive) end(player, options_.webtransport ? "the session ended" : "the WebSocket ended");
    }

    void note_echo(Player& player, std::uint16_t port, const std::uint8_t* data, std::size_t size) {
        const int port_index = port == schedule_.ports[0] ? 0 : port == schedule_.ports[1] ? 1 : -1;
        const auto seq = port_index < 0 ? std::nullopt : check_payload(data, size, options_.size, player.id, port_index);
        if (!seq || *seq >= player.ports[port_index].next_seq) {
            ++counters_.bad;
            return;
        }
        auto& ledger = player.ports[port_index];
        if (ledger.next_seq - *seq > LEDGER_SLOTS) {  // its slot holds a newer send
            ++counters_.late;
            return;
        }
        auto& sent_at = ledger.sent_at[*seq % LEDGER_SLOTS];
        if (sent_at == Clock::time_point{}) {  // a second echo of the same datagram
            ++counters_.bad;
            return;
        }
        const auto now = Clock::now();
        ++counters_.ok;
        ++ledger.echoed;
        if (schedule_.in_window(sent_at)) counters_.latency_ns.push_back(clamp_ns(now - sent_at));
        if (schedule_.in_window(now)) ++counters_.measured_echoes;
        sent_at = {};
    }

    bool end(Player& player, const char* why) {
        player.ended = true;
        ++counters_.conn_errors;
        if (counters_.first_error.empty()) counters_.first_error = why;
        return false;
    }

    void count_losses(const Player& player) {
        std::uint64_t lost = 0;
        for (const auto& ledger : player.ports) lost += ledger.next_seq - ledger.echoed;
        counters_.lost += lost;
        if (lost > 0) ++counters_.conns_with_loss;
    }

    const Options& options_;
    const Schedule& schedule_;
    std::vector<Player*> players_;
    std::vector<std::uint8_t> payload_;
    Counters counters_;
    int epoll_ = -1;
    std::thread thread_;
};

// The target's CPU time, whole and per thread, from /proc.
double clock_ticks_to_s(unsigned long ticks) { return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// utime + stime of a /proc/.../stat, and the name in its parentheses.
std::optional<std::pair<std::string, double>> read_stat(const std::string& path) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return std::pair{text.substr(open + 1, close - open - 1), clock_ticks_to_s(utime + stime)};
}

struct CpuSample {
    bool valid = false;
    double process_s = 0;
    std::map<int, std::pair<std::string, double>> threads;  // tid: name, CPU s
    long rss_kib = 0, fds = 0;
};

CpuSample sample_target(int pid) {
    CpuSample s;
    if (pid <= 0) return s;
    const auto dir = "/proc/" + std::to_string(pid);
    auto whole = read_stat(dir + "/stat");
    if (!whole) return s;
    s.process_s = whole->second;
    if (DIR* tasks = opendir((dir + "/task").c_str())) {
        while (dirent* e = readdir(tasks))
            if (e->d_name[0] != '.')
                if (auto task = read_stat(dir + "/task/" + e->d_name + "/stat")) s.threads[std::atoi(e->d_name)] = *task;
        closedir(tasks);
    }
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
    if (DIR* fds = opendir((dir + "/fd").c_str())) {
        while (dirent* e = readdir(fds))
            if (e->d_name[0] != '.') ++s.fds;
        closedir(fds);
    }
    s.valid = true;
    return s;
}

double own_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\', out += ch;
        else if (static_cast<unsigned char>(ch) < 0x20) out += ' ';
        else out += ch;
    }
    return out + "\"";
}

std::string percentiles_json(std::vector<std::uint32_t>& ns) {
    if (ns.empty()) return "null";
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ns.size())));
        i = std::min(ns.size() - 1, i == 0 ? 0 : i - 1);
        return ns[i] / 1000.0;
    };
    double sum = 0;
    for (auto v : ns) sum += v;
    char out[256];
    std::snprintf(out, sizeof out, R"({"samples":%zu,"p50":%.1f,"p90":%.1f,"p99":%.1f,"p999":%.1f,"max":%.1f,"mean":%.1f})",
                  ns.size(), at(0.5), at(0.9), at(0.99), at(0.999), ns.back() / 1000.0, sum / ns.size() / 1000.0);
    return out;
}

std::string sample_json(const CpuSample& s) {
    if (!s.valid) return "null";
    char out[160];
    std::snprintf(out, sizeof out, R"({"rss_kib":%ld,"fds":%ld,"cpu_s":%.2f,"threads":%zu})", s.rss_kib, s.fds,
                  s.process_s, s.threads.size());
    return out;
}

// Each of the target's threads' CPU over the measured interval, busiest first.
std::string threads_json(const CpuSample& start, const CpuSample& end, double duration) {
    std::vector<std::tuple<double, int, std::string>> rows;
    for (const auto& [tid, task] : end.threads) {
        const auto before = start.threads.find(tid);
        rows.emplace_back(task.second - (before == start.threads.end() ? 0.0 : before->second.second), tid, task.first);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::string out = "[";
    for (const auto& [cpu, tid, name] : rows) {
        char buf[160];
        std::snprintf(buf, sizeof buf, R"(%s{"tid":%d,"name":%s,"cpu_s":%.3f,"share_of_a_core":%.3f})",
                      out.size() > 1 ? "," : "", tid, json_string(name).c_str(), cpu, cpu / duration);
        out += buf;
    }
    return out + "]";
}

// The generator kept its schedule when every player's ticks in the measured
// interval fired, none after the next one was due, at most 1% later than
// --late-ms, and its threads had CPU to spare; otherwise the run measures the
// generator, not the target.
bool kept_schedule(const Options& opt, const Counters& total, int opened, double own_cpu_share) {
    const double due = opened * opt.rate * opt.duration - opened;  // one tick each of rounding
    return opened > 0 && static_cast<double>(total.ticks) >= due && total.ticks_behind == 0 &&
           total.ticks_late * 100 <= total.ticks && own_cpu_share < 0.9;
}

// The opened players' ticks: the first 20 ms from now, the measured interval after the warm-up.
Schedule make_schedule(const Options& opt, int players) {
    Schedule schedule;
    schedule.players = players;
    schedule.period = seconds(1.0 / opt.rate);
    schedule.ports[0] = opt.udp_port, schedule.ports[1] = opt.world_port;
    const auto now = Clock::now();
    schedule.first_tick = now + 20ms;
    schedule.begin = now + seconds(opt.warmup);
    schedule.end = schedule.begin + seconds(opt.duration);
    return schedule;
}

// What a game-tick run measured: the target around and in its interval, the
// generator's own CPU in it, the players' counters and their consent checks.
struct Measured {
    CpuSample start, during, end, after;
    double own_cpu = 0;
    Counters total;
    std::uint64_t consent_sent = 0, consent_answered = 0;
};

// Players share the generator threads round robin; the target is sampled at the
// interval's start, middle and end, and after every player has closed.
Measured run_ticks(const Options& opt, const Schedule& schedule, std::vector<Player>& players,
                   std::vector<std::unique_ptr<Browser>>& all) {
    std::vector<std::unique_ptr<TickThread>> threads;
    for (int t = 0; t < opt.threads; ++t) {
        std::vector<Player*> share;
        for (std::size_t i = static_cast<std::size_t>(t); i < players.size(); i += static_cast<std::size_t>(opt.threads))
            share.push_back(&players[i]);
        threads.push_back(std::make_unique<TickThread>(opt, schedule, std::move(share)));
    }
    Measured measured;
    std::this_thread::sleep_until(schedule.begin);
    measured.start = sample_target(opt.pid);
    measured.own_cpu = own_cpu_seconds();
    std::this_thread::sleep_until(schedule.begin + seconds(opt.duration / 2));
    measured.during = sample_target(opt.pid);
    std::this_thread::sleep_until(schedule.end);
    measured.end = sample_target(opt.pid);
    measured.own_cpu = own_cpu_seconds() - measured.own_cpu;
    for (auto& thread : threads) {
        thread->join();
        measured.total.add(thread->counters());
    }
    close_all(all);
    measured.after = sample_target(opt.pid);
    for (auto& browser : all)
        measured.consent_answered += browser->consent_answered(), measured.consent_sent += browser->consent_sent();
    return measured;
}

// One JSON object in wsbridge-loadgen's game-tick result format, with the consent checks and the target's threads.
std::string game_tick_json(const Options& opt, const SetUp& setup, const Schedule& schedule, Measured& measured,
                           const CpuSample& before) {
    const int opened = schedule.players;
    auto& total = measured.total;
    const double own_cpu_share = measured.own_cpu / opt.duration / opt.threads;
    const double relayed = static_cast<double>(total.measured_sent + total.measured_echoes);
    std::string out = "{";
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  R"("mode":"gametick","target":%s,"path":"%s","conns":%d,"size":%zu,"duration_s":%.2f,"threads":%d,)"
                  R"("parallel":%d,"opened":%d,"open_failed":%d,"open_seconds":%.2f,"finished":%d,)"
                  R"("sent":%)" PRIu64 R"(,"ok":%)" PRIu64 R"(,"bad":%)" PRIu64 R"(,"lost":%)" PRIu64
                  R"(,"late":%)" PRIu64 R"(,"conn_errors":%)" PRIu64 R"(,"loadgen_cpu_s":%.2f,)"
                  R"("rate_hz":%.1f,"grace_s":%.2f,"world_port":%u,"datagrams_per_s":%.1f,"conns_with_loss":%)" PRIu64,
                  json_string(opt.target).c_str(), opt.path(), opt.peers, opt.size,
                  opt.duration, opt.threads, opt.setup_parallel, opened, setup.failed, setup.seconds, opened, total.sent,
                  total.ok, total.bad, total.lost, total.late, total.conn_errors, measured.own_cpu, opt.rate, opt.grace,
                  opt.world_port, relayed / opt.duration, total.conns_with_loss);
    out += buf;
    out += ",\"latency_us\":" + percentiles_json(total.latency_ns);
    if (opt.webtransport) {
        auto setup_ns = setup.session_setup_ns;
        out += ",\"session_setup_us\":" + percentiles_json(setup_ns);
    }
    std::snprintf(buf, sizeof buf,
                  R"(,"schedule":{"kept":%s,"ticks":%)" PRIu64 R"(,"late_ms":%.1f,"late":%)" PRIu64
                  R"(,"behind":%)" PRIu64 R"(,"loadgen_cpu_share":%.3f,"lateness_us":)",
                  kept_schedule(opt, total, opened, own_cpu_share) ? "true" : "false", total.ticks, opt.late_ms,
                  total.ticks_late, total.ticks_behind, own_cpu_share);
    out += buf + percentiles_json(total.lateness_ns) + "}";
    // The consent checks sent after the set-up's first, and the answers to them the players read.
    const auto first_checks = static_cast<std::uint64_t>(opened);
    std::snprintf(buf, sizeof buf, R"(,"consent_checks":{"sent":%)" PRIu64 R"(,"answered":%)" PRIu64 "}",
                  measured.consent_sent,
                  measured.consent_answered > first_checks ? measured.consent_answered - first_checks : 0);
    out += buf;
    if (measured.start.valid && measured.end.valid && relayed > 0) {
        // A player relays four datagrams a tick: one out and one back on each port.
        const double cpu = measured.end.process_s - measured.start.process_s;
        const double per_datagram = cpu / relayed;
        std::snprintf(buf, sizeof buf, R"(,"target_cpu_s":%.3f,"cpu_us_per_datagram":%.3f,"players_per_core":%.0f)",
                      cpu, per_datagram * 1e6, cpu > 0 ? 1.0 / (per_datagram * 4 * opt.rate) : 0.0);
        out += buf;
        out += ",\"target_threads\":" + threads_json(measured.start, measured.end, opt.duration);
    }
    out += R"(,"target_process":{"before":)" + sample_json(before) + ",\"during\":" + sample_json(measured.during) +
           ",\"after\":" + sample_json(measured.after) + "}";
    out += ",\"first_error\":" + json_string(setup.first_error.empty() ? total.first_error : setup.first_error) + "}";
    return out;
}

int run_gametick(const Options& opt, const SetUp& setup, std::vector<std::unique_ptr<Browser>>& all,
                 const CpuSample& before) {
    const auto schedule = make_schedule(opt, static_cast<int>(setup.opened.size()));
    std::vector<Player> players(setup.opened.size());
    for (std::size_t i = 0; i < players.size(); ++i) {
        players[i].browser = setup.opened[i];
        players[i].id = static_cast<std::uint32_t>(i);
    }
    auto measured = run_ticks(opt, schedule, players, all);
    std::puts(game_tick_json(opt, setup, schedule, measured, before).c_str());
    std::fflush(stdout);
    return 0;
}

// ---------------------------------------------------------------------------

Options parse(int argc, char** argv) {
    if (argc < 3)
        fail("usage: wsbridge-channel-load WS_PORT WEBRTC_PORT [--peers N] [--setup-parallel P] [--websocket | --webtransport] "
             "[--rounds R] [--payload B] [--interval-ms MS] [--hold] | [--gametick [--duration S] [--rate HZ] "
             "[--size B] [--warmup S] [--grace S] [--threads T] [--late-ms MS] [--pid PID] [--udp-port L "
             "--world-port W] [--target NAME]] [--max-seconds S]");
    Options options;
    options.ws_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    options.webrtc_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        auto text = [&] {
            if (i + 1 == argc) fail(arg + " needs a value");
            return std::string(argv[++i]);
        };
        auto number = [&] {
            const auto value = text();
            try {
                return std::stod(value);
            } catch (const std::exception&) {
                fail(arg + " needs a number, not " + value);
            }
        };
        if (arg == "--peers") options.peers = static_cast<int>(number());
        else if (arg == "--setup-parallel") options.setup_parallel = static_cast<int>(number());
        else if (arg == "--rounds") options.rounds = static_cast<int>(number());
        else if (arg == "--payload") options.payload = static_cast<std::size_t>(number());
        else if (arg == "--interval-ms") options.interval_ms = static_cast<int>(number());
        else if (arg == "--websocket") options.websocket = true;
        else if (arg == "--webtransport") options.webtransport = true;
        else if (arg == "--hold") options.hold = true;
        else if (arg == "--gametick") options.gametick = true;
        else if (arg == "--duration") options.duration = number();
        else if (arg == "--rate") options.rate = number();
        else if (arg == "--size") options.size = static_cast<std::size_t>(number());
        else if (arg == "--warmup") options.warmup = number();
        else if (arg == "--grace") options.grace = number();
        else if (arg == "--threads") options.threads = static_cast<int>(number());
        else if (arg == "--late-ms") options.late_ms = number();
        else if (arg == "--pid") options.pid = static_cast<int>(number());
        else if (arg == "--udp-port") options.udp_port = static_cast<std::uint16_t>(number());
        else if (arg == "--world-port") options.world_port = static_cast<std::uint16_t>(number());
        else if (arg == "--target") options.target = text();
        else if (arg == "--max-seconds") options.max_seconds = static_cast<int>(number());
        else fail("unknown option " + arg);
    }
    if (options.peers < 1 || options.threads < 1 || options.rate <= 0 || options.rate > 1000 || options.duration <= 0)
        fail("--peers, --threads, --rate or --duration out of range");
    if (options.size < PAYLOAD_HEADER || options.size > 4096) fail("--size must be 13 to 4096");
    if ((options.udp_port == 0) != (options.world_port == 0)) fail("--udp-port and --world-port go together");
    if (options.websocket && options.webtransport) fail("--websocket and --webtransport exclude each other");
    if (options.target.empty())
        options.target = options.websocket ? "channel-websocket" : options.webtransport ? "channel-webtransport" : "channel";
    return options;
}

// Two descriptors per peer (its WebSocket and its UDP socket), beside the echo servers'.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// "; session set-up p50 A ms, p90 B ms, max C ms" for the WebTransport sessions that opened.
std::string session_setup_text(const SetUp& setup) {
    if (setup.session_setup_ns.empty()) return {};
    auto ns = setup.session_setup_ns;
    std::sort(ns.begin(), ns.end());
    const auto ms_at = [&](double q) { return ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ns.size())))] / 1e6; };
    return fmt::format("; session set-up p50 {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms", ms_at(0.5), ms_at(0.9), ns.back() / 1e6);
}

int run(Options options) {
    alarm(static_cast<unsigned>(options.max_seconds));  // SIGALRM's default action ends a stuck run
    raise_descriptor_limit();
    std::optional<Echo> login_echo, world_echo;
    if (options.udp_port == 0) {
        login_echo.emplace(), world_echo.emplace();
        options.udp_port = login_echo->port(), options.world_port = world_echo->port();
    }
    const auto before = sample_target(options.pid);
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < options.peers; ++i) browsers.push_back(std::make_unique<Browser>(options));
    Upkeep upkeep(options, browsers);
    auto setup = open_all(options, browsers, options.udp_port, options.world_port);
    std::fprintf(stderr, "channel-load: %zu of %d peers open over the %s in %.1f s%s%s%s\n", setup.opened.size(),
                 options.peers, options.websocket ? "WebSocket" : options.webtransport ? "WebTransport session" : "data channel",
                 setup.seconds, session_setup_text(setup).c_str(), setup.failed ? "; first failure: " : "",
                 setup.first_error.c_str());
    if (options.gametick) return run_gametick(options, setup, browsers, before);
    if (setup.failed) fail(setup.first_error);
    auto hold = [&](const char* what) {
        if (!options.hold) return;
        std::printf("%s\n", what);
        std::fflush(stdout);
        char line[16];
        (void)std::fgets(line, sizeof line, stdin);
    };
    hold("open");
    const int status = run_rounds(options, setup.opened, options.udp_port, hold);
    close_all(browsers);
    return status;
}

}  // namespace
}  // namespace wsbridge::testing

int main(int argc, char** argv) {
    const int status = wsbridge::testing::run(wsbridge::testing::parse(argc, argv));
    // Peers still open must not hold up the exit: the bridge sees the sockets close.
    std::fflush(stdout);
    std::_Exit(status);
}
