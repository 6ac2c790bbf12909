// Soak run: many WebSocket clients relaying through one bridge at the same
// time while connections come and go, then a check that everything the
// connections held is given back once they close.
//
// It starts the bridge binary of its own build directory on 127.0.0.1 and two
// UDP echo servers (the login and world ports), then keeps --connections
// clients busy for --seconds. Each client keeps one datagram in flight per
// direction: it sends a frame, waits for its echo, and sends the next. After a
// random lifetime a client closes (mostly with a Close, sometimes with a TCP
// reset) and a new one takes its place. A datagram whose echo does not come
// back within 5 seconds counts as lost; on loopback with one datagram in flight
// per direction none should be.
//
// The time is split into --waves waves (default 2): after each wave every client
// closes and the bridge's memory and descriptors are read once it has let go of
// them, so a leak shows as growth from one wave's end to the next.
//
// Usage: soak [--seconds N] [--connections N] [--min-life S] [--max-life S] [--waves N]

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using wsbridge::testing::Bridge;
using wsbridge::testing::UdpPeer;

constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);
constexpr auto ECHO_DEADLINE = 5s;

struct Options {
    int seconds = 180;
    int connections = 200;
    int waves = 2;  // the time is split into waves; every connection closes between two
    double min_life = 2.0;  // seconds a client relays before it closes
    double max_life = 10.0;
};

struct Counters {
    std::atomic<std::uint64_t> opened{0}, closed_gracefully{0}, closed_by_reset{0}, broken{0};
    std::atomic<std::uint64_t> connect_failures{0}, handshake_failures{0};
    std::atomic<std::uint64_t> sent{0}, received{0}, lost{0}, mismatched{0};
    std::atomic<int> open_now{0}, peak_open{0}, running{0};
};

using Sample = wsbridge::testing::ProcSample;
Sample sample(int pid) { return wsbridge::testing::sample_process(pid); }

// Runs `op`, or gives up on it after `limit`; a Beast operation given up on
// leaves its stream fit only for closing.
template <class T>
net::awaitable<std::optional<T>> within(net::awaitable<T> op, Clock::duration limit) {
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    auto outcome = co_await (std::move(op) || timer.async_wait(use_nothrow));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

struct Run {
    Options options;
    tcp::endpoint bridge;
    std::uint16_t login_port = 0, world_port = 0;
    std::atomic<bool> stop{false};
    Counters counters;
};

std::string frame(std::uint16_t port, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xff));
    return out + payload;
}

// One client slot: connects, relays for a lifetime, closes, and starts again
// until the run stops.
net::awaitable<void> client_slot(Run& run, int slot) {
    auto& c = run.counters;
    ++c.running;
    auto executor = co_await net::this_coro::executor;
    std::mt19937 rng(static_cast<unsigned>(slot) * 7919u + 17u);
    std::uniform_real_distribution<double> life(run.options.min_life, run.options.max_life);
    std::uniform_int_distribution<int> payload_size(0, 512);
    std::uniform_int_distribution<int> percent(0, 99);

    {  // spread the first connects over two seconds
        net::steady_timer stagger(executor, std::chrono::milliseconds(slot % 2000));
        co_await stagger.async_wait(use_nothrow);
    }
    const std::string hello = wsbridge::testing::hello("127.0.0.1", run.login_port, run.world_port);
    std::uint64_t sequence = 0;
    while (!run.stop) {
        websocket::stream<tcp::socket> ws(executor);
        auto& socket = beast::get_lowest_layer(ws);
        auto connected = co_await within(socket.async_connect(run.bridge, use_nothrow), 10s);
        if (!connected || std::get<0>(*connected)) {
            ++c.connect_failures;
            net::steady_timer pause(executor, 100ms);
            co_await pause.async_wait(use_nothrow);
            continue;
        }
        auto upgraded = co_await within(ws.async_handshake("127.0.0.1", "/", use_nothrow), 10s);
        bool ok = upgraded && !std::get<0>(*upgraded);
        beast::flat_buffer buffer;
        if (ok) {
            ws.text(true);
            auto written = co_await within(ws.async_write(net::buffer(hello), use_nothrow), 10s);
            auto read = written && !std::get<0>(*written) ? co_await within(ws.async_read(buffer, use_nothrow), 10s)
                                                           : std::nullopt;
            ok = read && !std::get<0>(*read) &&
                 beast::buffers_to_string(buffer.data()).find(R"("ok":true)") != std::string::npos;
        }
        if (!ok) {
            ++c.handshake_failures;
            continue;
        }
        ++c.opened;
        int now = ++c.open_now;
        for (int peak = c.peak_open; now > peak && !c.peak_open.compare_exchange_weak(peak, now);) {
        }

        const auto end_of_life = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(life(rng)));
        bool broken = false;
        ws.binary(true);
        while (!run.stop && Clock::now() < end_of_life) {
            const auto port = sequence % 2 ? run.world_port : run.login_port;
            auto payload = fmt::format("slot {} seq {} ", slot, sequence++);
            payload.append(static_cast<std::size_t>(payload_size(rng)), 'x');
            const auto message = frame(port, payload);
            auto written = co_await within(ws.async_write(net::buffer(message), use_nothrow), ECHO_DEADLINE);
            if (!written || std::get<0>(*written)) {
                broken = true;
                break;
            }
            ++c.sent;
            buffer.clear();
            auto read = co_await within(ws.async_read(buffer, use_nothrow), ECHO_DEADLINE);
            if (!read || std::get<0>(*read)) {
                ++c.lost;
                broken = true;
                break;
            }
            if (beast::buffers_to_string(buffer.data()) == message)
                ++c.received;
            else
                ++c.mismatched;
        }

        if (broken) {
            ++c.broken;
        } else if (percent(rng) < 20) {  // some clients just vanish
            error_code ignored;
            socket.set_option(net::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            ++c.closed_by_reset;
        } else {
            auto closed = co_await within(ws.async_close(websocket::close_code::normal, use_nothrow), 10s);
            if (closed && !std::get<0>(*closed))
                ++c.closed_gracefully;
            else
                ++c.broken;
        }
        --c.open_now;
    }
    --c.running;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        double value = std::atof(argv[i + 1]);
        if (name == "--seconds") o.seconds = static_cast<int>(value);
        else if (name == "--connections") o.connections = static_cast<int>(value);
        else if (name == "--min-life") o.min_life = value;
        else if (name == "--max-life") o.max_life = value;
        else if (name == "--waves") o.waves = static_cast<int>(value);
        else {
            std::cerr << "usage: soak [--seconds N] [--connections N] [--min-life S] [--max-life S] [--waves N]\n";
            std::exit(2);
        }
    }
    if (o.seconds < 1 || o.connections < 1 || o.min_life <= 0 || o.max_life < o.min_life || o.waves < 1 ||
        o.waves > o.seconds) {
        std::cerr << "soak: invalid options\n";
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    run.options = parse(argc, argv);
    wsbridge::testing::UdpEcho login, world;
    run.login_port = login.port();
    run.world_port = world.port();

    auto bridge = Bridge::start({}, {{"QUILLMERE_LOG", "info"}});
    if (bridge.port == 0) {
        std::cerr << "soak: the bridge did not start:\n" << bridge.process->err();
        return 1;
    }
    const int pid = bridge.process->pid();
    run.bridge = tcp::endpoint(net::ip::make_address("127.0.0.1"), bridge.port);
    const Sample start = sample(pid);
    Sample peak = start;
    std::cout << fmt::format("soak: bridge pid {} on 127.0.0.1:{}; {} connections for {} s in {} waves (lifetimes {}-{} s)\n",
                             pid, bridge.port, run.options.connections, run.options.seconds, run.options.waves,
                             run.options.min_life, run.options.max_life)
              << std::flush;

    std::vector<Sample> wave_ends;
    Sample end = start;
    const int wave_seconds = run.options.seconds / run.options.waves;
    for (int wave = 1; wave <= run.options.waves; ++wave) {
        run.stop = false;
        net::io_context ioc(1);
        for (int slot = 0; slot < run.options.connections; ++slot)
            net::co_spawn(ioc, client_slot(run, slot), net::detached);
        // Sample the bridge once a second and stop the clients when time is up.
        net::co_spawn(
            ioc,
            [&]() -> net::awaitable<void> {
                const auto began = Clock::now();
                net::steady_timer tick(co_await net::this_coro::executor);
                for (int second = 1;; ++second) {
                    tick.expires_at(began + std::chrono::seconds(second));
                    co_await tick.async_wait(use_nothrow);
                    auto s = sample(pid);
                    peak.rss_kib = std::max(peak.rss_kib, s.rss_kib);
                    peak.descriptors = std::max(peak.descriptors, s.descriptors);
                    if (second % 10 == 0)
                        std::cout << fmt::format("soak: wave {} {:4} s  open {:5}  opened {:7}  sent {:9}  received "
                                                 "{:9}  lost {}  rss {} KiB  fds {}\n",
                                                 wave, second, run.counters.open_now.load(), run.counters.opened.load(),
                                                 run.counters.sent.load(), run.counters.received.load(),
                                                 run.counters.lost.load(), s.rss_kib, s.descriptors)
                                  << std::flush;
                    if (second >= wave_seconds) break;
                }
                run.stop = true;
            },
            net::detached);
        // Clients finish their round trip in progress, close, and end; the
        // context then runs out of work.
        ioc.run();

        // The bridge gives back every connection's descriptors once it has seen
        // them close; wait (bounded) for the count to return to where it started.
        const auto settle_deadline = Clock::now() + 30s;
        end = sample(pid);
        while (end.descriptors > start.descriptors && Clock::now() < settle_deadline) {
            std::this_thread::sleep_for(200ms);
            end = sample(pid);
        }
        std::this_thread::sleep_for(1s);
        end = sample(pid);
        wave_ends.push_back(end);
        std::cout << fmt::format("soak: wave {} over, all closed: rss {} KiB  fds {}\n", wave, end.rss_kib,
                                 end.descriptors)
                  << std::flush;
    }
    const auto log = bridge.process->err();
    const auto accepted = wsbridge::testing::count_occurrences(log, "] accepted; upgrading to ws");
    const auto ended = wsbridge::testing::count_occurrences(log, "] connection closed") + wsbridge::testing::count_occurrences(log, "] connection ended: ");
    const bool exited = bridge.process->wait(0ms).has_value();

    const auto& c = run.counters;
    std::cout << "\n| Figure | Value |\n|---|---|\n";
    std::cout << fmt::format("| duration | {} s in {} waves |\n", run.options.seconds, run.options.waves);
    std::cout << fmt::format("| concurrent connections (target / peak) | {} / {} |\n", run.options.connections,
                             c.peak_open.load());
    std::cout << fmt::format("| connections opened / closed with Close / reset by the client / broken | {} / {} / {} / {} |\n",
                             c.opened.load(), c.closed_gracefully.load(), c.closed_by_reset.load(), c.broken.load());
    std::cout << fmt::format("| connect failures / handshake failures | {} / {} |\n", c.connect_failures.load(),
                             c.handshake_failures.load());
    std::cout << fmt::format("| datagrams sent / echoed back / lost / mismatched | {} / {} / {} / {} |\n",
                             c.sent.load(), c.received.load(), c.lost.load(), c.mismatched.load());
    std::cout << fmt::format("| bridge log: accepted / closing lines | {} / {} |\n", accepted, ended);
    std::cout << fmt::format("| bridge RSS start / peak / end | {} / {} / {} KiB |\n", start.rss_kib, peak.rss_kib,
                             end.rss_kib);
    std::string after_waves;
    for (const auto& w : wave_ends) after_waves += fmt::format("{}{} KiB, {} fds", after_waves.empty() ? "" : " / ", w.rss_kib, w.descriptors);
    std::cout << fmt::format("| bridge after each wave closed (RSS, descriptors) | {} |\n", after_waves);
    std::cout << fmt::format("| bridge open descriptors start / peak / end | {} / {} / {} |\n", start.descriptors,
                             peak.descriptors, end.descriptors);
    std::cout << fmt::format("| bridge still running | {} |\n", exited ? "no" : "yes");

    // The allocator keeps freed memory and its arenas settle over the first
    // waves (about 1 MiB a wave at 1,000 connections here, then flat); a leak
    // grows with every wave instead, so only the last wave is held to a bound.
    // LeakSanitizer is the exact check; this is the coarse one.
    constexpr long LAST_WAVE_GROWTH_KIB = 2048;
    const bool no_growth = wave_ends.size() < 2 ||
                           wave_ends.back().rss_kib <= wave_ends[wave_ends.size() - 2].rss_kib + LAST_WAVE_GROWTH_KIB;
    const bool clean = !exited && no_growth && c.lost == 0 && c.mismatched == 0 && c.broken == 0 && c.connect_failures == 0 &&
                       c.handshake_failures == 0 && end.descriptors <= start.descriptors && accepted == ended;
    std::cout << (clean ? "\nsoak: clean\n" : "\nsoak: PROBLEMS (see the figures above)\n");
    return clean ? 0 : 1;
}
