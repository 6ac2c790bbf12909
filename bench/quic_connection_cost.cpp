// What one QUIC server connection costs: the CPU of a handshake on the
// server's side and the heap an idle established connection holds (ngtcp2,
// GnuTLS and the connection's own state), over N connections made in memory
// against the tests' QUIC client.
//
// Usage: wsbridge-quic-connection-cost [N] [--streams]   (default 1000)
//   --streams  each connection also carries what one WebTransport session
//              opens: the client's three unidirectional streams and its
//              CONNECT stream, the server's three, a few bytes on each
#include "quic/quic_connection.hpp"
#include "support/quic_client.hpp"

#include <fmt/format.h>

#include <malloc.h>
#include <time.h>

#include <cstdlib>
#include <string_view>
#include <memory>
#include <vector>

namespace {

using namespace wsbridge;
using namespace std::chrono_literals;

// Runs both ends of each connection on one thread, passing packets by hand under a simulated
// clock. main connects a client, settle shuttles packets until both ends fall silent, and
// ServerClock brackets just the server calls, so client work stays out of the server figure. All
// connections share one listener that ignores its events, one context and one clock that only
// moves forward. Heap readings are taken before any connection exists, once only the servers
// remain, and after those are gone.
class Quiet : public QuicConnectionListener {
public:
    void on_handshake_done() override {}
    void on_stream_data(std::int64_t, std::span<const std::uint8_t>, bool) override {}
    void on_datagram(std::span<const std::uint8_t>) override {}
    void on_closed(const QuicCloseReason&) override {}
};

// Counts CPU time used by the calling thread, so time spent descheduled does not inflate the
// result.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// uordblks covers bytes in allocated chunks, so free memory the allocator still holds is not
// charged to connections.
std::size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

struct Pair {
    std::unique_ptr<test::QuicTestClient> client;
    std::unique_ptr<QuicConnection> server;
};

// Server-side CPU is timed around the server's own calls only.
struct ServerClock {
    // Adds up over every run call; main divides it by the connection count at the end.
    double seconds = 0;
    template <class F>
    auto run(F&& call) {
        const double start = thread_cpu_seconds();
        // A void result cannot be stored in a variable, so that case needs its own branch; both
        // stop the clock before returning.
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            seconds += thread_cpu_seconds() - start;
        } else {
            auto result = call();
            seconds += thread_cpu_seconds() - start;
            return result;
        }
    }
};

// Returns true after a round in which neither side sent a packet and both handshakes are done. It
// can be called again on the same pair: the server is kept, so later packets go to receive.
bool settle(Pair& pair, const std::shared_ptr<QuicServerContext>& context, const QuicPath& path, QuicTime& now,
            Quiet& listener, ServerClock& clock) {
    for (int round = 0; round < 200; ++round) {
        // Simulated time, not a sleep: 200 rounds allow at most 200 ms on this clock.
        now += 1ms;
        std::size_t moved = 0;
        for (auto& packet : pair.client->write_packets(now)) {
            ++moved;
            if (!pair.server) {
                // The client's first packet creates the server connection, so the cost of accept
                // counts towards the handshake.
                auto accepted = clock.run([&] { return QuicConnection::accept(context, path, packet, now, &listener); });
                if (!accepted) return false;
                pair.server = std::move(*accepted);
            } else {
                clock.run([&] { pair.server->receive(path, packet, now); });
            }
        }
        // Replies are copied out first so that the client handles them outside the timed block.
        std::vector<std::vector<std::uint8_t>> replies;
        if (pair.server) {
            clock.run([&] {
                pair.server->write_packets(now, [&](std::span<const std::uint8_t> packet, const QuicAddress&) {
                    replies.emplace_back(packet.begin(), packet.end());
                });
            });
        }
        for (auto& packet : replies) pair.client->receive(packet, now);
        moved += replies.size();
        // The client's check comes first: it cannot be done without a server, so pair.server is
        // not dereferenced while null.
        if (moved == 0 && pair.client->handshake_done() && pair.server->handshake_done()) return true;
    }
    return false;
}

}  // namespace

// The streams of one HTTP/3 connection with a WebTransport session, a few
// bytes on each (no fin: they stay open, as they do for a session's life).
bool open_session_streams(Pair& pair) {
    // Nothing is delivered here; the caller runs settle afterwards to exchange the packets.
    const std::vector<std::uint8_t> bytes(16, 0x41);
    for (int i = 0; i < 3; ++i) {
        auto client_uni = pair.client->open_uni_stream();
        auto server_uni = pair.server->open_uni_stream();
        if (!client_uni || !server_uni) return false;
        if (!pair.client->write_stream(*client_uni, bytes, false)) return false;
        if (!pair.server->write_stream(*server_uni, bytes, false)) return false;
    }
    auto connect = pair.client->open_bidi_stream();
    if (!connect || !pair.client->write_stream(*connect, bytes, false)) return false;
    // The server answers on the id the client opened, as a bidirectional stream has one id for
    // both directions.
    return static_cast<bool>(pair.server->write_stream(*connect, bytes, false));
}

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const bool with_streams = argc > 2 && std::string_view(argv[2]) == "--streams";
    auto identity = QuicIdentity::generate();
    auto context = QuicServerContext::create(*identity);
    if (!identity || !context) return 1;
    const QuicPath path{test::loopback_address(4433), test::loopback_address(50000)};
    // Declared before the pairs, so it outlives the server connections that were given its
    // address.
    Quiet listener;
    QuicTime now(1h);
    ServerClock server_cpu;

    const auto heap_before = heap_in_use();
    std::vector<Pair> pairs(static_cast<std::size_t>(count));
    const double start = thread_cpu_seconds();
    for (auto& pair : pairs) {
        test::QuicClientOptions options;
        // The client sees the same path from the other end, so the two addresses swap.
        options.path = {path.remote, path.local};
        options.trusted_certificate = (*identity)->certificate_hash();
        pair.client = std::move(*test::QuicTestClient::connect(options, now));
        // One failure ends the run, so the averages are taken over connections that all completed.
        if (!settle(pair, *context, path, now, listener, server_cpu)) {
            fmt::print(stderr, "a handshake did not complete\n");
            return 1;
        }
        if (with_streams) {
            // A throwaway clock keeps the stream traffic out of the server's handshake figure.
            ServerClock not_counted;
            if (!open_session_streams(pair) || !settle(pair, *context, path, now, listener, not_counted)) {
                fmt::print(stderr, "the session's streams did not open\n");
                return 1;
            }
        }
    }
    const double both_sides = thread_cpu_seconds() - start;
    // Clients must go before the reading, or their memory would be counted as the servers'.
    for (auto& pair : pairs) pair.client.reset();
    const auto heap_servers = heap_in_use();
    pairs.clear();
    const auto heap_after = heap_in_use();

    fmt::print("connections: {}{}\n", count, with_streams ? ", each with a session's streams open" : "");
    fmt::print("server CPU per handshake: {:.1f} us (client and server together: {:.1f} us)\n",
               server_cpu.seconds / count * 1e6, both_sides / count * 1e6);
    // For example, 51,200,000 bytes over 1000 connections prints 50.0 KiB (51200 bytes).
    fmt::print("heap per idle established server connection: {:.1f} KiB ({} bytes)\n",
               static_cast<double>(heap_servers - heap_before) / count / 1024.0,
               (heap_servers - heap_before) / static_cast<std::size_t>(count));
    // Signed, because the final heap can be smaller than the first reading and an unsigned
    // difference would wrap.
    fmt::print("heap left after all closed: {} bytes\n", static_cast<long long>(heap_after) - static_cast<long long>(heap_before));
    return 0;
}
