// wsbridge-loadgen: drives the bridge (or the minimal relay, or the UDP echo
// server directly) with many connections and checks every echoed payload.
//
// Every payload carries the connection id (4 bytes, big-endian), a sequence
// number (8 bytes, big-endian) and a pattern derived from both, so a frame
// that comes back damaged, on the wrong connection or out of order is caught:
//   ok    came back intact and in order
//   bad   wrong length, port, connection id, pattern, or a sequence number
//         that was never sent
//   lost  not back within --loss-timeout-ms, or skipped by a later one
//   late  came back after it had been counted lost
//
// Modes (--mode):
//   pingpong  N connections (--conns), one frame in flight each; latency
//             percentiles in microseconds and round trips per second
//   window    C connections, K frames in flight each (--window), payload
//             size S (--size): datagrams and MB per second
//   setup     P at a time (--parallel): upgrade + handshake + one echo +
//             close; set-ups per second and their latency
//   idle      open --conns connections, one echo on each, hold, close;
//             the target's RSS and descriptors per connection (--pid)
//   gametick  N connections, each sending one datagram to each of the two
//             ports (--udp-port and --world-port) every tick, --rate ticks a
//             second, on a timer, phases spread evenly over the connections;
//             round trip per datagram, loss after --grace seconds, target CPU
//             per relayed datagram, and whether the generator kept its
//             schedule (ticks late by more than --late-ms are counted)
// --direct sends the same payloads straight to the UDP echo server instead
// (pingpong, window and gametick): the no-bridge baseline.
//
// With --pid, the target process's CPU time (utime+stime) is read around the
// measured interval, and its RSS and descriptor count before, during and
// after the run. Results: one JSON object on stdout.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_stream.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using net::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);
constexpr std::size_t HEADER_BYTES = 12;  // connection id + sequence number

// ---------------------------------------------------------------------------
// Options

struct Options {
    std::string mode = "pingpong";
    bool direct = false;
    std::string target = "bridge";  // a label for the output only
    std::uint16_t ws_port = 0;
    std::uint16_t udp_port = 0;
    std::uint16_t world_port = 0;  // announced in the handshake; 0: the one after --udp-port
    int conns = 1;
    int window = 1;
    std::size_t size = 0;  // 0: the mode's own (120 for gametick, else 64)
    double duration = 3;
    double warmup = 0.5;
    int threads = 1;
    int parallel = 32;
    int open_parallel = 64;
    int pid = 0;
    double settle = 2;
    double hold = 2;
    int rounds = 1;
    int loss_timeout_ms = 1000;
    int max_seconds = 600;
    double rate = 30;      // gametick: ticks per second per connection
    double grace = 1;      // gametick: how long echoes may trail the last tick
    double late_ms = 5;    // gametick: a tick fired later than this is late
    std::string tls_ca;    // with it: wss://, the bridge's certificate checked against this authority
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "wsbridge-loadgen: %s\n"
                 "usage: wsbridge-loadgen --mode pingpong|window|setup|idle|gametick [--direct] --udp-port L\n"
                 "       [--world-port W] [--ws-port P] [--conns N] [--window K] [--size S] [--duration S]\n"
                 "       [--warmup S] [--threads T] [--parallel P] [--open-parallel P] [--pid PID] [--settle S]\n"
                 "       [--hold S] [--rounds R] [--loss-timeout-ms MS] [--rate HZ] [--grace S] [--late-ms MS]\n"
                 "       [--max-seconds S] [--target LABEL] [--tls-ca FILE]\n",
                 why);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--mode") o.mode = value();
        else if (a == "--direct") o.direct = true;
        else if (a == "--target") o.target = value();
        else if (a == "--ws-port") o.ws_port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (a == "--udp-port") o.udp_port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (a == "--world-port") o.world_port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (a == "--conns") o.conns = std::stoi(value());
        else if (a == "--window") o.window = std::stoi(value());
        else if (a == "--size") o.size = static_cast<std::size_t>(std::stoul(value()));
        else if (a == "--duration") o.duration = std::stod(value());
        else if (a == "--warmup") o.warmup = std::stod(value());
        else if (a == "--threads") o.threads = std::stoi(value());
        else if (a == "--parallel") o.parallel = std::stoi(value());
        else if (a == "--open-parallel") o.open_parallel = std::stoi(value());
        else if (a == "--pid") o.pid = std::stoi(value());
        else if (a == "--settle") o.settle = std::stod(value());
        else if (a == "--hold") o.hold = std::stod(value());
        else if (a == "--rounds") o.rounds = std::stoi(value());
        else if (a == "--loss-timeout-ms") o.loss_timeout_ms = std::stoi(value());
        else if (a == "--max-seconds") o.max_seconds = std::stoi(value());
        else if (a == "--rate") o.rate = std::stod(value());
        else if (a == "--grace") o.grace = std::stod(value());
        else if (a == "--late-ms") o.late_ms = std::stod(value());
        else if (a == "--tls-ca") o.tls_ca = value();
        else usage(("unknown option " + a).c_str());
    }
    if (o.mode != "pingpong" && o.mode != "window" && o.mode != "setup" && o.mode != "idle" && o.mode != "gametick")
        usage("bad --mode");
    if (o.direct && (o.mode == "setup" || o.mode == "idle")) usage("--direct serves pingpong, window and gametick only");
    if (!o.direct && o.ws_port == 0) usage("--ws-port is required");
    if (o.udp_port == 0) usage("--udp-port is required");
    if (o.world_port == 0) o.world_port = o.udp_port == 65535 ? 65534 : o.udp_port + 1;
    if (o.world_port == o.udp_port) usage("--world-port must differ from --udp-port");
    if (o.size == 0) o.size = o.mode == "gametick" ? 120 : 64;
    if (o.rate <= 0 || o.rate > 1000 || o.grace < 0 || o.late_ms <= 0) usage("--rate, --grace or --late-ms out of range");
    if (o.size < HEADER_BYTES || o.size > 4096) usage("--size must be 12..4096");
    if (o.conns < 1 || o.window < 1 || o.threads < 1 || o.parallel < 1 || o.open_parallel < 1) usage("counts must be positive");
    if (o.mode == "pingpong") o.window = 1;
    return o;
}

// ---------------------------------------------------------------------------
// The target process, seen through /proc

struct ProcSample {
    bool valid = false;
    long rss_kib = 0;
    long fds = 0;
    double cpu_s = 0;  // utime + stime
    long threads = 0;
};

ProcSample sample_process(int pid) {
    ProcSample s;
    if (pid <= 0) return s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    }
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++s.fds;
        closedir(dir);
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return s;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stoul(field);
        if (i == 15) {
            stime = std::stoul(field);
            break;
        }
    }
    s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    s.valid = true;
    return s;
}

double own_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string sample_json(const ProcSample& s) {
    if (!s.valid) return "null";
    char out[160];
    std::snprintf(out, sizeof out, "{\"rss_kib\":%ld,\"fds\":%ld,\"threads\":%ld,\"cpu_s\":%.2f}", s.rss_kib, s.fds,
                  s.threads, s.cpu_s);
    return out;
}

// ---------------------------------------------------------------------------
// Payloads

void write_be(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

std::uint64_t read_be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

std::uint8_t pattern_byte(std::uint32_t id, std::uint64_t seq, std::size_t i) {
    return static_cast<std::uint8_t>(id * 131u + seq * 7u + i);
}

void fill_payload(std::uint8_t* p, std::size_t size, std::uint32_t id, std::uint64_t seq) {
    write_be(p, id, 4);
    write_be(p + 4, seq, 8);
    for (std::size_t i = HEADER_BYTES; i < size; ++i) p[i] = pattern_byte(id, seq, i);
}

// Returns the sequence number, or nothing when the payload is not ours intact.
std::optional<std::uint64_t> check_payload(const std::uint8_t* p, std::size_t size, std::size_t expected_size,
                                           std::uint32_t id) {
    if (size != expected_size || read_be(p, 4) != id) return std::nullopt;
    auto seq = read_be(p + 4, 8);
    for (std::size_t i = HEADER_BYTES; i < size; ++i)
        if (p[i] != pattern_byte(id, seq, i)) return std::nullopt;
    return seq;
}

// ---------------------------------------------------------------------------
// Shared run state

struct Counters {
    std::uint64_t sent = 0, ok = 0, bad = 0, lost = 0, late = 0;
    std::uint64_t measured_echoes = 0, measured_bytes = 0;  // inside the measured interval
    std::uint64_t conn_failures = 0, conn_errors = 0, setups = 0, setup_failures = 0;
    std::vector<std::uint32_t> latency_ns;
    std::string first_error;
    // Game-tick mode: sends inside the measured interval, the ticks there and
    // how late they fired, and the connections that lost anything.
    std::uint64_t measured_sent = 0, ticks = 0, ticks_late = 0, ticks_behind = 0, conns_with_loss = 0;
    std::vector<std::uint32_t> tick_lateness_ns;

    void add(const Counters& o) {
        sent += o.sent, ok += o.ok, bad += o.bad, lost += o.lost, late += o.late;
        measured_echoes += o.measured_echoes, measured_bytes += o.measured_bytes;
        conn_failures += o.conn_failures, conn_errors += o.conn_errors;
        setups += o.setups, setup_failures += o.setup_failures;
        latency_ns.insert(latency_ns.end(), o.latency_ns.begin(), o.latency_ns.end());
        measured_sent += o.measured_sent, ticks += o.ticks, ticks_late += o.ticks_late;
        ticks_behind += o.ticks_behind, conns_with_loss += o.conns_with_loss;
        tick_lateness_ns.insert(tick_lateness_ns.end(), o.tick_lateness_ns.begin(), o.tick_lateness_ns.end());
        if (first_error.empty()) first_error = o.first_error;
    }
    void note_error(const std::string& what) {
        if (first_error.empty()) first_error = what;
    }
};

struct Run {
    Options opt;
    tcp::endpoint ws_endpoint;
    std::unique_ptr<net::ssl::context> tls;  // with --tls-ca
    udp::endpoint echo_endpoint;
    std::atomic<std::uint32_t> next_id{1};
    std::atomic<int> ready{0}, open_failed{0}, finished{0};
    // Set by the main thread before it opens the gates.
    Clock::time_point begin{}, end{};
    Clock::time_point first_tick{};  // gametick: connection phases are offsets from here
};

struct Worker {
    explicit Worker(Run& run) : run(run), ioc(1), guard(ioc.get_executor()), gate(ioc), release(ioc) {
        gate.expires_at(Clock::time_point::max());
        release.expires_at(Clock::time_point::max());
    }
    Run& run;
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> guard;
    net::steady_timer gate;     // opened (cancelled) when every connection is ready
    net::steady_timer release;  // idle mode: opened when the connections may close
    Counters counters;
    std::thread thread;
};

bool in_window(const Run& run, Clock::time_point t) { return t >= run.begin && t < run.end; }

std::uint32_t clamp_ns(Clock::duration d) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), 0, UINT32_MAX));
}

// Game-tick mode sends to two ports, each with its own sequence numbers, and
// keeps every send time until its echo comes back. A slot is reused after
// LEDGER_SLOTS sends on that port (over a minute at 30 Hz): an echo later than
// that cannot be timed and counts late.
constexpr std::size_t LEDGER_SLOTS = 2048;

struct PortLedger {
    std::uint64_t next_seq = 0;
    std::uint64_t echoed = 0;
    std::vector<Clock::time_point> sent_at = std::vector<Clock::time_point>(LEDGER_SLOTS);  // {}: echoed
};

struct TickLedgers {
    std::array<PortLedger, 2> ports;  // [0] --udp-port (login), [1] --world-port
};

std::uint16_t tick_port(const Options& opt, int port_index) { return port_index == 0 ? opt.udp_port : opt.world_port; }

bool is_echo_port(const Options& opt, std::uint16_t port) {
    return port == opt.udp_port || (opt.mode == "gametick" && port == opt.world_port);
}

// ---------------------------------------------------------------------------
// One connection: a WebSocket to the relay, or a UDP socket to the echo server

struct Connection {
    Connection(Worker& w, std::uint32_t id)
        // The bound is parse_options's own; spelt out, it also tells g++ the port prefix fits.
        : worker(w), id(id), wake(w.ioc), out(2 + std::min<std::size_t>(w.run.opt.size, 4096)) {
        write_be(out.data(), w.run.opt.udp_port, 2);
    }

    Worker& worker;
    std::uint32_t id;
    std::optional<websocket::stream<BenchStream>> ws;
    std::optional<net::ip::udp::socket> udp;
    beast::flat_buffer in;
    std::vector<std::uint8_t> datagram;  // direct mode's receive buffer
    udp::endpoint from;                  // direct mode: the sender of the last datagram
    std::unique_ptr<TickLedgers> ticks;  // gametick mode only
    net::steady_timer wake;              // the sender waits here for replies
    std::vector<std::uint8_t> out;       // [port][payload]

    // Sender and receiver state.
    std::uint64_t next_seq = 0;    // next sequence number to send
    std::uint64_t expect_seq = 0;  // next sequence number expected back
    std::uint64_t in_flight = 0;
    std::uint64_t progress = 0;  // replies seen so far
    Clock::time_point sent_at{};
    bool receiving = false;

    void close_now() {
        error_code ignored;
        if (ws) ws->next_layer().socket().close(ignored);
        if (udp) udp->close(ignored);
    }
};

// Closes the connection's sockets if `deadline` passes first: every step of a
// connection is bounded this way.
struct Watchdog {
    Watchdog(std::shared_ptr<Connection> c, Clock::duration limit) : timer(c->worker.ioc) {
        timer.expires_after(limit);
        timer.async_wait([c](error_code ec) {
            if (!ec) c->close_now();
        });
    }
    ~Watchdog() { timer.cancel(); }
    net::steady_timer timer;
};

net::awaitable<error_code> send_payload(Connection& c, std::uint64_t seq) {
    fill_payload(c.out.data() + 2, c.out.size() - 2, c.id, seq);
    if (c.udp) {
        auto [ec, n] = co_await c.udp->async_send(net::buffer(c.out.data() + 2, c.out.size() - 2), use_nothrow);
        co_return ec;
    }
    auto [ec, n] = co_await c.ws->async_write(net::buffer(c.out), use_nothrow);
    co_return ec;
}

// Receives one payload and the port it came from; `bad_port` tells a frame
// without a port prefix or from a port this mode does not send to.
struct Received {
    error_code ec;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint16_t port = 0;
    bool bad_port = false;
};

net::awaitable<Received> receive_payload(Connection& c) {
    const auto& opt = c.worker.run.opt;
    Received r;
    if (c.udp) {
        auto [ec, n] = co_await c.udp->async_receive_from(net::buffer(c.datagram), c.from, use_nothrow);
        r.ec = ec;
        r.data = c.datagram.data();
        r.size = n;
        r.port = c.from.port();
        r.bad_port = !ec && !is_echo_port(opt, r.port);
        co_return r;
    }
    c.in.clear();
    auto [ec, n] = co_await c.ws->async_read(c.in, use_nothrow);
    r.ec = ec;
    if (ec) co_return r;
    auto bytes = c.in.cdata();
    auto* p = static_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() < 2 || !c.ws->got_binary() || !is_echo_port(opt, static_cast<std::uint16_t>(read_be(p, 2)))) {
        r.bad_port = true;
        co_return r;
    }
    r.port = static_cast<std::uint16_t>(read_be(p, 2));
    r.data = p + 2;
    r.size = bytes.size() - 2;
    co_return r;
}

std::string describe(const error_code& ec) { return ec.message() + " (" + std::to_string(ec.value()) + ")"; }

// Connects and completes the upgrade and handshake (or, direct, connects the
// UDP socket); returns an error text or "".
net::awaitable<std::string> open_connection(std::shared_ptr<Connection> c) {
    auto& run = c->worker.run;
    Watchdog watchdog(c, std::chrono::seconds(10));
    if (run.opt.direct) {
        c->udp.emplace(c->worker.ioc);
        error_code ec;
        c->udp->open(udp::v4(), ec);
        if (!ec && run.opt.mode == "gametick")  // two destinations: bound, not connected
            c->udp->bind(udp::endpoint(run.echo_endpoint.address(), 0), ec);
        else if (!ec)
            c->udp->connect(run.echo_endpoint, ec);
        c->datagram.resize(65536);
        co_return ec ? "udp connect: " + describe(ec) : "";
    }
    c->ws.emplace(c->worker.ioc);
    auto& ws = *c->ws;
    auto [connect_ec] = co_await ws.next_layer().socket().async_connect(run.ws_endpoint, use_nothrow);
    if (connect_ec) co_return "connect: " + describe(connect_ec);
    error_code ec;
    ws.next_layer().socket().set_option(tcp::no_delay(true), ec);
    if (run.tls) {
        if (auto tls_ec = co_await ws.next_layer().start_tls(*run.tls)) co_return "TLS handshake: " + describe(tls_ec);
    }
    ws.secure_prng(false);  // masks need not be secret on loopback
    ws.auto_fragment(false);
    auto host = "127.0.0.1:" + std::to_string(run.opt.ws_port);
    auto [hs_ec] = co_await ws.async_handshake(host, "/", use_nothrow);
    if (hs_ec) co_return "ws handshake: " + describe(hs_ec);
    char hello[128];
    std::snprintf(hello, sizeof hello, "{\"v\":1,\"host\":\"127.0.0.1\",\"login_port\":%u,\"world_port\":%u}",
                  run.opt.udp_port, run.opt.world_port);
    ws.text(true);
    auto [hello_ec, hello_n] = co_await ws.async_write(net::buffer(hello, std::strlen(hello)), use_nothrow);
    if (hello_ec) co_return "send hello: " + describe(hello_ec);
    auto [reply_ec, reply_n] = co_await ws.async_read(c->in, use_nothrow);
    if (reply_ec) co_return "read hello reply: " + describe(reply_ec);
    std::string reply = beast::buffers_to_string(c->in.cdata());
    c->in.clear();
    if (reply.find("\"ok\":true") == std::string::npos) co_return "handshake refused: " + reply;
    ws.binary(true);
    co_return "";
}

// One echo, checked: used by set-up and idle modes.
net::awaitable<std::string> one_echo(std::shared_ptr<Connection> c) {
    Watchdog watchdog(c, std::chrono::seconds(10));
    const auto sent_seq = c->next_seq++;
    if (auto ec = co_await send_payload(*c, sent_seq)) co_return "send: " + describe(ec);
    ++c->worker.counters.sent;
    auto r = co_await receive_payload(*c);
    if (r.ec) co_return "receive: " + describe(r.ec);
    auto seq = r.bad_port ? std::nullopt : check_payload(r.data, r.size, c->out.size() - 2, c->id);
    if (!seq || *seq != sent_seq) {
        ++c->worker.counters.bad;
        co_return "bad echo";
    }
    ++c->worker.counters.ok;
    c->expect_seq = c->next_seq;
    co_return "";
}

net::awaitable<void> close_connection(std::shared_ptr<Connection> c) {
    if (c->ws) {
        Watchdog watchdog(c, std::chrono::seconds(5));
        auto [ec] = co_await c->ws->async_close(websocket::close_code::normal, use_nothrow);
        if (ec && ec != websocket::error::closed) c->worker.counters.note_error("close: " + describe(ec));
    }
    c->close_now();
}

// The receiving side of pingpong and window modes.
net::awaitable<void> receiver(std::shared_ptr<Connection> c) {
    auto& run = c->worker.run;
    auto& k = c->worker.counters;
    const std::size_t size = run.opt.size;
    c->receiving = true;
    for (;;) {
        auto r = co_await receive_payload(*c);
        auto now = Clock::now();
        if (r.ec) {
            if (r.ec != websocket::error::closed && r.ec != net::error::operation_aborted &&
                now < run.end) {  // errors before the end of the run are failures
                ++k.conn_errors;
                k.note_error("receive: " + describe(r.ec));
            }
            break;
        }
        auto seq = r.bad_port ? std::nullopt : check_payload(r.data, r.size, size, c->id);
        if (!seq || *seq >= c->next_seq) {
            ++k.bad;
            continue;
        }
        if (*seq < c->expect_seq) {
            ++k.late;
            continue;
        }
        if (*seq > c->expect_seq) {  // skipped ones are gone
            auto skipped = *seq - c->expect_seq;
            k.lost += skipped;
            c->in_flight -= std::min(c->in_flight, skipped);
        }
        ++k.ok;
        c->expect_seq = *seq + 1;
        if (c->in_flight > 0) --c->in_flight;
        ++c->progress;
        if (in_window(run, now)) {
            ++k.measured_echoes;
            k.measured_bytes += size;
            if (run.opt.window == 1)
                k.latency_ns.push_back(static_cast<std::uint32_t>(
                    std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - c->sent_at).count(),
                                           UINT32_MAX)));
        }
        c->wake.cancel();
    }
    c->receiving = false;
    c->wake.cancel();
}

// The sending side of pingpong and window modes: keeps `window` frames in flight
// until the end of the run, then drains and closes.
net::awaitable<void> sender(std::shared_ptr<Connection> c) {
    auto& run = c->worker.run;
    auto& k = c->worker.counters;
    const auto window = static_cast<std::uint64_t>(run.opt.window);
    const auto loss_timeout = std::chrono::milliseconds(run.opt.loss_timeout_ms);
    while (Clock::now() < run.end && c->receiving) {
        while (c->in_flight < window) {
            // Counted before the send completes: the reply may come first.
            const auto seq = c->next_seq++;
            ++c->in_flight;
            ++k.sent;
            c->sent_at = Clock::now();
            if (auto ec = co_await send_payload(*c, seq)) {
                ++k.conn_errors;
                k.note_error("send: " + describe(ec));
                c->close_now();
                co_return;
            }
        }
        auto seen = c->progress;
        c->wake.expires_after(loss_timeout);
        auto [ec] = co_await c->wake.async_wait(use_nothrow);
        if (!ec && c->progress == seen && c->in_flight > 0) {  // nothing came back in time
            k.lost += c->in_flight;
            c->in_flight = 0;
            c->expect_seq = c->next_seq;
        }
    }
    // Drain what is still in flight, then close.
    auto drain_until = Clock::now() + loss_timeout;
    while (c->in_flight > 0 && c->receiving && Clock::now() < drain_until) {
        c->wake.expires_at(drain_until);
        co_await c->wake.async_wait(use_nothrow);
    }
    k.lost += c->in_flight;
    c->in_flight = 0;
    co_await close_connection(c);
}

// ---------------------------------------------------------------------------
// Game-tick mode: a fixed schedule, not as fast as possible

// The payload id tells the port too, so an echo that comes back on the other
// port than the one it was sent to fails the check.
std::uint32_t tick_payload_id(std::uint32_t conn_id, int port_index) {
    return conn_id * 2 + static_cast<std::uint32_t>(port_index);
}

Clock::duration tick_period(const Options& opt) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / opt.rate));
}

// Connection ids run 1..conns; their first ticks are spread evenly over one period.
Clock::time_point first_tick_of(const Run& run, std::uint32_t conn_id) {
    const auto slot = static_cast<std::int64_t>((conn_id - 1) % static_cast<std::uint32_t>(run.opt.conns));
    return run.first_tick + tick_period(run.opt) * slot / run.opt.conns;
}

// A tick counts late past --late-ms, and behind once it fired after the next
// one was due: the generator then has a backlog.
void note_tick(Worker& w, Clock::time_point due, Clock::time_point fired) {
    const auto& run = w.run;
    if (!in_window(run, due)) return;
    auto& k = w.counters;
    const auto lateness = fired - due;
    ++k.ticks;
    k.tick_lateness_ns.push_back(clamp_ns(lateness));
    if (lateness > std::chrono::duration<double, std::milli>(run.opt.late_ms)) ++k.ticks_late;
    if (lateness >= tick_period(run.opt)) ++k.ticks_behind;
}

// Sends the next datagram to one port; its send time goes into the ledger
// first, as the echo may be back before the write completes.
net::awaitable<error_code> send_tick_datagram(Connection& c, int port_index) {
    const auto& run = c.worker.run;
    auto& k = c.worker.counters;
    auto& ledger = c.ticks->ports[static_cast<std::size_t>(port_index)];
    const auto port = tick_port(run.opt, port_index);
    const auto seq = ledger.next_seq++;
    write_be(c.out.data(), port, 2);
    fill_payload(c.out.data() + 2, c.out.size() - 2, tick_payload_id(c.id, port_index), seq);
    const auto now = Clock::now();
    ledger.sent_at[seq % LEDGER_SLOTS] = now;
    ++k.sent;
    if (in_window(run, now)) ++k.measured_sent;
    if (c.udp) {
        udp::endpoint to(run.echo_endpoint.address(), port);
        auto [ec, n] = co_await c.udp->async_send_to(net::buffer(c.out.data() + 2, c.out.size() - 2), to, use_nothrow);
        co_return ec;
    }
    auto [ec, n] = co_await c.ws->async_write(net::buffer(c.out), use_nothrow);
    co_return ec;
}

// Matches an echo with its send; echoes may come back in any order.
void note_tick_echo(Connection& c, const Received& r, Clock::time_point now) {
    const auto& run = c.worker.run;
    auto& k = c.worker.counters;
    const int port_index = r.port == run.opt.udp_port ? 0 : 1;
    auto& ledger = c.ticks->ports[static_cast<std::size_t>(port_index)];
    auto seq = check_payload(r.data, r.size, run.opt.size, tick_payload_id(c.id, port_index));
    if (!seq || *seq >= ledger.next_seq) {
        ++k.bad;
        return;
    }
    if (ledger.next_seq - *seq > LEDGER_SLOTS) {  // its slot holds a newer send
        ++k.late;
        return;
    }
    auto& sent_at = ledger.sent_at[*seq % LEDGER_SLOTS];
    if (sent_at == Clock::time_point{}) {  // a second echo of the same datagram
        ++k.bad;
        return;
    }
    ++k.ok;
    ++ledger.echoed;
    if (in_window(run, sent_at)) k.latency_ns.push_back(clamp_ns(now - sent_at));
    if (in_window(run, now)) ++k.measured_echoes;
    sent_at = {};
}

net::awaitable<void> tick_receiver(std::shared_ptr<Connection> c) {
    auto& run = c->worker.run;
    auto& k = c->worker.counters;
    c->receiving = true;
    for (;;) {
        auto r = co_await receive_payload(*c);
        auto now = Clock::now();
        if (r.ec) {
            if (r.ec != websocket::error::closed && r.ec != net::error::operation_aborted && now < run.end) {
                ++k.conn_errors;
                k.note_error("receive: " + describe(r.ec));
            }
            break;
        }
        if (r.bad_port) {
            ++k.bad;
            continue;
        }
        note_tick_echo(*c, r, now);
    }
    c->receiving = false;
}

// Ticks on an absolute schedule until the end of the run: a late tick does not
// shift the ones after it, so a generator that falls behind sends in a burst
// and its ticks show up late rather than missing.
net::awaitable<void> tick_sender(std::shared_ptr<Connection> c) {
    auto& run = c->worker.run;
    auto& k = c->worker.counters;
    const auto period = tick_period(run.opt);
    for (auto due = first_tick_of(run, c->id); due < run.end && c->receiving; due += period) {
        c->wake.expires_at(due);
        co_await c->wake.async_wait(use_nothrow);
        note_tick(c->worker, due, Clock::now());
        for (int port_index : {0, 1}) {
            if (auto ec = co_await send_tick_datagram(*c, port_index)) {
                ++k.conn_errors;
                k.note_error("send: " + describe(ec));
                c->close_now();
                co_return;
            }
        }
    }
}

// Whatever has not come back a grace after the last send is lost.
void count_tick_losses(Connection& c) {
    auto& k = c.worker.counters;
    std::uint64_t lost = 0;
    for (const auto& ledger : c.ticks->ports) lost += ledger.next_seq - ledger.echoed;
    k.lost += lost;
    if (lost > 0) ++k.conns_with_loss;
}

net::awaitable<void> game_tick(std::shared_ptr<Connection> c) {
    auto& w = c->worker;
    const auto& run = w.run;
    c->ticks = std::make_unique<TickLedgers>();
    co_await w.gate.async_wait(use_nothrow);
    c->receiving = true;  // the receiver starts only after this coroutine yields
    net::co_spawn(w.ioc, tick_receiver(c), net::detached);
    co_await tick_sender(c);
    // From the last send, which a generator that fell behind makes after the end.
    c->wake.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.opt.grace)));
    co_await c->wake.async_wait(use_nothrow);
    count_tick_losses(*c);
    co_await close_connection(c);
    for (int i = 0; i < 100 && c->receiving; ++i) {  // let the receiver see the end of the stream
        c->wake.expires_after(std::chrono::milliseconds(20));
        co_await c->wake.async_wait(use_nothrow);
    }
    c->close_now();
    w.run.finished.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Per-mode bodies, spawned on each worker

// Opens this worker's share of the connections, `parallel` at a time, and
// runs `body` on each once the gate opens.
template <class Body>
net::awaitable<void> opener(Worker& w, std::shared_ptr<std::vector<std::shared_ptr<Connection>>> todo,
                            std::shared_ptr<std::size_t> cursor, Body body) {
    auto& run = w.run;
    while (*cursor < todo->size()) {
        auto c = (*todo)[(*cursor)++];
        auto failure = co_await open_connection(c);
        if (failure.empty() && run.opt.mode == "idle") failure = co_await one_echo(c);
        if (!failure.empty()) {
            ++w.counters.conn_failures;
            w.counters.note_error(failure);
            c->close_now();
            run.open_failed.fetch_add(1);
            continue;
        }
        run.ready.fetch_add(1);
        net::co_spawn(w.ioc, body(c), net::detached);
    }
}

net::awaitable<void> traffic(std::shared_ptr<Connection> c) {
    auto& w = c->worker;
    co_await w.gate.async_wait(use_nothrow);
    c->receiving = true;  // the receiver starts only after this coroutine yields
    net::co_spawn(w.ioc, receiver(c), net::detached);
    co_await sender(c);
    // Let the receiver see the end of the stream.
    for (int i = 0; i < 100 && c->receiving; ++i) {
        c->wake.expires_after(std::chrono::milliseconds(20));
        co_await c->wake.async_wait(use_nothrow);
    }
    c->close_now();
    w.run.finished.fetch_add(1);
}

net::awaitable<void> idle_hold(std::shared_ptr<Connection> c) {
    auto& w = c->worker;
    co_await w.release.async_wait(use_nothrow);
    co_await close_connection(c);
    w.run.finished.fetch_add(1);
}

net::awaitable<void> setup_loop(Worker& w) {
    auto& run = w.run;
    auto& k = w.counters;
    co_await w.gate.async_wait(use_nothrow);
    while (Clock::now() < run.end) {
        auto c = std::make_shared<Connection>(w, run.next_id.fetch_add(1));
        auto t0 = Clock::now();
        auto failure = co_await open_connection(c);
        if (failure.empty()) failure = co_await one_echo(c);
        if (failure.empty()) co_await close_connection(c);
        else c->close_now();
        auto t1 = Clock::now();
        if (!failure.empty()) {
            ++k.setup_failures;
            k.note_error(failure);
            continue;
        }
        if (t0 >= run.begin && t1 < run.end) {
            ++k.setups;
            k.latency_ns.push_back(static_cast<std::uint32_t>(
                std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), UINT32_MAX)));
        }
    }
    run.finished.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Output

std::string percentiles_json(std::vector<std::uint32_t>& ns) {
    if (ns.empty()) return "null";
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ns.size()))) ;
        i = std::min(ns.size() - 1, i == 0 ? 0 : i - 1);
        return ns[i] / 1000.0;
    };
    double sum = 0;
    for (auto v : ns) sum += v;
    // A log2 histogram in microseconds: bucket b counts samples in [2^(b-1), 2^b).
    std::vector<std::uint64_t> buckets;
    for (auto v : ns) {
        auto us = v / 1000;
        std::size_t b = 0;
        while (us > 0) us >>= 1, ++b;
        if (buckets.size() <= b) buckets.resize(b + 1);
        ++buckets[b];
    }
    std::string hist = "[";
    for (std::size_t b = 0; b < buckets.size(); ++b) hist += (b ? "," : "") + std::to_string(buckets[b]);
    hist += "]";
    char out[512];
    std::snprintf(out, sizeof out,
                  "{\"samples\":%zu,\"p50\":%.1f,\"p90\":%.1f,\"p99\":%.1f,\"p999\":%.1f,\"max\":%.1f,\"mean\":%.1f,"
                  "\"log2_us_histogram\":",
                  ns.size(), at(0.5), at(0.9), at(0.99), at(0.999), ns.back() / 1000.0, sum / ns.size() / 1000.0);
    return out + hist + "}";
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

// The generator kept its schedule when every connection's ticks in the
// measured interval fired (a sender stuck in a write fires none), none after
// the next one was due, at most 1% later than --late-ms, and its threads had
// CPU to spare; otherwise the run measures the generator, not the target.
bool kept_schedule(const Options& opt, const Counters& total, int opened, double own_cpu_share) {
    const double due = opened * opt.rate * opt.duration - opened;  // one tick each of rounding
    return opened > 0 && static_cast<double>(total.ticks) >= due && total.ticks_behind == 0 &&
           total.ticks_late * 100 <= total.ticks && own_cpu_share < 0.9;
}

std::string game_tick_json(const Options& opt, Counters& total, int opened, const ProcSample& start,
                           const ProcSample& end, double own_cpu_measured) {
    const double own_cpu_share = own_cpu_measured / opt.duration / opt.threads;
    const double relayed = static_cast<double>(total.measured_sent + total.measured_echoes);
    char buf[768];
    std::snprintf(buf, sizeof buf,
                  ",\"rate_hz\":%.1f,\"grace_s\":%.2f,\"world_port\":%u,\"datagrams_per_s\":%.1f,"
                  "\"conns_with_loss\":%" PRIu64 ",\"latency_us\":%s",
                  opt.rate, opt.grace, opt.world_port, relayed / opt.duration, total.conns_with_loss,
                  percentiles_json(total.latency_ns).c_str());
    std::string out = buf;
    std::snprintf(buf, sizeof buf,
                  ",\"schedule\":{\"kept\":%s,\"ticks\":%" PRIu64 ",\"late_ms\":%.1f,\"late\":%" PRIu64
                  ",\"behind\":%" PRIu64 ",\"loadgen_cpu_share\":%.3f,\"lateness_us\":",
                  kept_schedule(opt, total, opened, own_cpu_share) ? "true" : "false", total.ticks, opt.late_ms, total.ticks_late,
                  total.ticks_behind, own_cpu_share);
    out += buf + percentiles_json(total.tick_lateness_ns) + "}";
    if (start.valid && end.valid && relayed > 0) {
        // A player relays four datagrams a tick: one out and one back on each port.
        const double cpu = end.cpu_s - start.cpu_s;
        const double cpu_per_datagram = cpu / relayed;
        std::snprintf(buf, sizeof buf, ",\"target_cpu_s\":%.3f,\"cpu_us_per_datagram\":%.3f,\"players_per_core\":%.0f",
                      cpu, cpu_per_datagram * 1e6, cpu > 0 ? 1.0 / (cpu_per_datagram * 4 * opt.rate) : 0.0);
        out += buf;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    run.opt = parse_options(argc, argv);
    const auto& opt = run.opt;
    alarm(static_cast<unsigned>(opt.max_seconds));  // SIGALRM's default action ends a stuck run
    auto loopback = net::ip::make_address_v4("127.0.0.1");
    run.ws_endpoint = tcp::endpoint(loopback, opt.ws_port);
    if (!opt.tls_ca.empty()) {
        run.tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
        run.tls->load_verify_file(opt.tls_ca);  // throws, ending the run, when it cannot be read
    }
    run.echo_endpoint = udp::endpoint(loopback, opt.udp_port);

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < opt.threads; ++t) workers.push_back(std::make_unique<Worker>(run));
    for (auto& w : workers) w->thread = std::thread([&w] { w->ioc.run(); });
    auto post_all = [&](auto f) {
        for (auto& w : workers) net::post(w->ioc, [&w, f] { f(*w); });
    };
    auto sleep_until = [](Clock::time_point t) { std::this_thread::sleep_until(t); };
    auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };

    const double own_cpu_start = own_cpu_seconds();
    auto before = sample_process(opt.pid);
    ProcSample during, measure_start, measure_end, after;
    double own_cpu_measured = 0;  // the generator's own CPU inside the measured interval
    std::string extra;  // mode-specific JSON fields
    double open_seconds = 0;

    if (opt.mode == "setup") {
        run.begin = Clock::now() + seconds(opt.warmup);
        run.end = run.begin + seconds(opt.duration);
        for (int i = 0; i < opt.parallel; ++i) {
            auto& w = *workers[static_cast<std::size_t>(i % opt.threads)];
            net::post(w.ioc, [&w] { net::co_spawn(w.ioc, setup_loop(w), net::detached); });
        }
        post_all([](Worker& w) { w.gate.cancel(); });
        sleep_until(run.begin);
        measure_start = sample_process(opt.pid);
        sleep_until(run.end);
        measure_end = sample_process(opt.pid);
        auto give_up = Clock::now() + std::chrono::seconds(15);
        while (run.finished.load() < opt.parallel && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
        // Connections first; the clock starts when all are open.
        std::vector<std::shared_ptr<std::vector<std::shared_ptr<Connection>>>> todo(workers.size());
        for (auto& t : todo) t = std::make_shared<std::vector<std::shared_ptr<Connection>>>();
        for (int i = 0; i < opt.conns; ++i) {
            auto& w = *workers[static_cast<std::size_t>(i % opt.threads)];
            todo[static_cast<std::size_t>(i % opt.threads)]->push_back(
                std::make_shared<Connection>(w, run.next_id.fetch_add(1)));
        }
        const int rounds = opt.mode == "idle" ? std::max(1, opt.rounds) : 1;
        std::string round_json;
        for (int round = 0; round < rounds; ++round) {
            run.ready = 0, run.open_failed = 0, run.finished = 0;
            auto round_before = sample_process(opt.pid);
            auto open_start = Clock::now();
            for (std::size_t t = 0; t < workers.size(); ++t) {
                auto& w = *workers[t];
                if (round > 0)  // fresh connections with fresh ids for every round
                    for (auto& c : *todo[t]) c = std::make_shared<Connection>(w, run.next_id.fetch_add(1));
                auto list = todo[t];
                auto per_worker = std::max(1, opt.open_parallel / opt.threads);
                net::post(w.ioc, [&w, list, per_worker, mode = opt.mode] {
                    w.gate.expires_at(Clock::time_point::max());
                    w.release.expires_at(Clock::time_point::max());
                    auto cursor = std::make_shared<std::size_t>(0);
                    for (int i = 0; i < per_worker; ++i)
                        net::co_spawn(w.ioc,
                                      mode == "idle"       ? opener(w, list, cursor, idle_hold)
                                      : mode == "gametick" ? opener(w, list, cursor, game_tick)
                                                           : opener(w, list, cursor, traffic),
                                      net::detached);
                });
            }
            auto give_up = Clock::now() + std::chrono::seconds(120);
            while (run.ready.load() + run.open_failed.load() < opt.conns && Clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            open_seconds = std::chrono::duration<double>(Clock::now() - open_start).count();
            const int opened = run.ready.load();

            if (opt.mode == "idle") {
                sleep_until(Clock::now() + seconds(opt.hold));
                auto open_sample = sample_process(opt.pid);
                post_all([](Worker& w) { w.release.cancel(); });
                give_up = Clock::now() + std::chrono::seconds(60);
                while (run.finished.load() < opened && Clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                sleep_until(Clock::now() + seconds(opt.settle));
                auto closed_sample = sample_process(opt.pid);
                char buf[768];
                auto per = [&](long a, long b, double scale) {
                    return opened > 0 ? static_cast<double>(a - b) * scale / opened : 0.0;
                };
                std::snprintf(buf, sizeof buf,
                              "{\"round\":%d,\"opened\":%d,\"failed\":%d,\"open_seconds\":%.2f,\"closed\":%d,"
                              "\"before\":%s,\"open\":%s,\"after\":%s,\"rss_bytes_per_conn\":%.0f,\"fds_per_conn\":%.3f,"
                              "\"rss_growth_kib\":%ld}",
                              round + 1, opened, run.open_failed.load(), open_seconds, run.finished.load(),
                              sample_json(round_before).c_str(), sample_json(open_sample).c_str(),
                              sample_json(closed_sample).c_str(),
                              per(open_sample.rss_kib, round_before.rss_kib, 1024.0),
                              per(open_sample.fds, round_before.fds, 1.0),
                              closed_sample.rss_kib - round_before.rss_kib);
                round_json += (round ? "," : "") + std::string(buf);
                during = open_sample;
                after = closed_sample;
                continue;
            }

            run.first_tick = Clock::now() + std::chrono::milliseconds(20);
            run.begin = Clock::now() + seconds(opt.warmup);
            run.end = run.begin + seconds(opt.duration);
            post_all([](Worker& w) { w.gate.cancel(); });
            sleep_until(run.begin);
            measure_start = sample_process(opt.pid);
            own_cpu_measured = own_cpu_seconds();
            sleep_until(run.begin + seconds(opt.duration / 2));
            during = sample_process(opt.pid);
            sleep_until(run.end);
            measure_end = sample_process(opt.pid);
            own_cpu_measured = own_cpu_seconds() - own_cpu_measured;
            give_up = Clock::now() + std::chrono::seconds(20) + seconds(opt.grace);
            while (run.finished.load() < opened && Clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (opt.pid > 0) {
                sleep_until(Clock::now() + seconds(opt.settle));
                after = sample_process(opt.pid);
            }
        }
        if (opt.mode == "idle") extra += ",\"rounds\":[" + round_json + "]";
    }

    // Collect the counters on their own threads, then stop.
    Counters total;
    for (auto& w : workers) {
        std::promise<void> done;
        auto f = done.get_future();
        net::post(w->ioc, [&w, &total, &done] {
            total.add(w->counters);
            done.set_value();
        });
        if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) total.note_error("worker stuck");
    }
    const double own_cpu = own_cpu_seconds() - own_cpu_start;

    const double measured = opt.duration;
    std::string out = "{";
    out += "\"mode\":" + json_string(opt.mode) + ",\"target\":" + json_string(opt.direct ? "direct" : opt.target);
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  ",\"conns\":%d,\"window\":%d,\"size\":%zu,\"duration_s\":%.2f,\"threads\":%d,\"parallel\":%d,"
                  "\"opened\":%d,\"open_failed\":%d,\"open_seconds\":%.2f,\"finished\":%d,"
                  "\"sent\":%" PRIu64 ",\"ok\":%" PRIu64 ",\"bad\":%" PRIu64 ",\"lost\":%" PRIu64 ",\"late\":%" PRIu64
                  ",\"conn_errors\":%" PRIu64 ",\"loadgen_cpu_s\":%.2f",
                  opt.conns, opt.window, opt.size, measured, opt.threads, opt.parallel, run.ready.load(),
                  run.open_failed.load(), open_seconds, run.finished.load(), total.sent, total.ok, total.bad,
                  total.lost, total.late, total.conn_errors, own_cpu);
    out += buf;
    if (opt.mode == "pingpong" || opt.mode == "window") {
        const double echoes = static_cast<double>(total.measured_echoes);
        // Each echo is two relayed datagrams: client to server, server to client.
        std::snprintf(buf, sizeof buf,
                      ",\"round_trips_per_s\":%.1f,\"datagrams_per_s\":%.1f,\"mb_per_s\":%.3f",
                      echoes / measured, 2 * echoes / measured,
                      2 * static_cast<double>(total.measured_bytes) / measured / 1e6);
        out += buf;
        if (measure_start.valid && measure_end.valid && echoes > 0) {
            double cpu = measure_end.cpu_s - measure_start.cpu_s;
            std::snprintf(buf, sizeof buf, ",\"target_cpu_s\":%.3f,\"cpu_s_per_million_datagrams\":%.3f", cpu,
                          cpu / (2 * echoes) * 1e6);
            out += buf;
        }
    }
    if (opt.mode == "pingpong" || opt.mode == "setup") out += ",\"latency_us\":" + percentiles_json(total.latency_ns);
    if (opt.mode == "gametick") out += game_tick_json(opt, total, run.ready.load(), measure_start, measure_end, own_cpu_measured);
    if (opt.mode == "setup") {
        std::snprintf(buf, sizeof buf, ",\"setups\":%" PRIu64 ",\"setups_per_s\":%.1f,\"setup_failures\":%" PRIu64,
                      total.setups, static_cast<double>(total.setups) / measured, total.setup_failures);
        out += buf;
        if (measure_start.valid && measure_end.valid && total.setups > 0) {
            std::snprintf(buf, sizeof buf, ",\"target_cpu_s\":%.3f,\"cpu_us_per_setup\":%.1f",
                          measure_end.cpu_s - measure_start.cpu_s,
                          (measure_end.cpu_s - measure_start.cpu_s) / static_cast<double>(total.setups) * 1e6);
            out += buf;
        }
    }
    out += extra;
    out += ",\"target_process\":{\"before\":" + sample_json(before) + ",\"during\":" + sample_json(during) +
           ",\"after\":" + sample_json(after) + "}";
    out += ",\"first_error\":" + json_string(total.first_error) + "}";
    std::puts(out.c_str());
    std::fflush(stdout);
    // Sockets still open (a stuck peer) must not hold up the exit.
    std::_Exit(0);
}
