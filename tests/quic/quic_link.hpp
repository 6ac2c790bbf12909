/*
 * Lets tests drive a QuicConnection against a QuicTestClient without sockets: each packet is
 * handed over by a direct receive call. The server object does not exist at first; the first
 * client packet that QuicConnection::accept takes creates it, and later ones go to its receive.
 * Tests call handshake() or run_until(), which repeat step(): fire due timers, deliver the
 * client's packets, then the server's. Server callbacks land in a RecordingListener, while the
 * drop and observe hooks let a test lose or inspect packets on the way.
 */
#pragma once

#include "quic/quic_connection.hpp"
#include "support/quic_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// A server connection and a test client joined in memory, on a simulated
// clock: each step moves every packet either side has to send (unless the
// test's filter drops it) and lets a millisecond pass; when both sides are
// quiet the clock jumps to the next timer.
namespace wsbridge::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    // Since 7 is odd, seed + i * 7 alone would repeat every 256 bytes; i / 251 breaks that, so
    // misplaced blocks show. With seed 21, byte 0 is 21 and byte 256 is 22 (21 + 1792 + 1, modulo
    // 256).
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

class RecordingListener : public QuicConnectionListener {
public:
    void on_handshake_done() override { handshake_done = true; }
    void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) override {
        // The first callback for a stream creates its entry, even one that carries only fin. Bytes
        // are appended in call order without an offset, so a comparison with the sent data also
        // checks the order of delivery.
        auto& stream = streams[stream_id];
        stream.bytes.insert(stream.bytes.end(), bytes.begin(), bytes.end());
        if (fin) stream.fin = true;
    }
    void on_stream_reset(std::int64_t stream_id, std::uint64_t code) override { streams[stream_id].reset_code = code; }
    void on_datagram(std::span<const std::uint8_t> payload) override { datagrams.emplace_back(payload.begin(), payload.end()); }
    void on_connection_id_added(const QuicConnectionId& id) override { added_ids.push_back(id); }
    void on_connection_id_retired(const QuicConnectionId& id) override { retired_ids.push_back(id); }
    void on_closed(const QuicCloseReason& reason) override { closes.push_back(reason); }

    bool handshake_done = false;
    std::map<std::int64_t, QuicClientStream> streams;
    std::vector<Bytes> datagrams;
    std::vector<QuicConnectionId> added_ids;
    std::vector<QuicConnectionId> retired_ids;
    std::vector<QuicCloseReason> closes;
};

enum class Direction { to_server, to_client };

// Each call generates its own identity, so a client must take the certificate hash from the same
// context as its server.
inline std::shared_ptr<QuicServerContext> make_context(QuicTransportLimits limits = {}) {
    auto identity = QuicIdentity::generate();
    EXPECT_TRUE(identity) << fmt::format("{:#}", identity.error());
    auto context = QuicServerContext::create(*identity, limits);
    EXPECT_TRUE(context) << fmt::format("{:#}", context.error());
    return *context;
}

class QuicLink {
public:
    explicit QuicLink(std::vector<std::string> alpn = {"h3"}, std::shared_ptr<QuicServerContext> server_context = make_context())
        : context(std::move(server_context)) {
        server_path = {loopback_address(4433), loopback_address(50000)};
        QuicClientOptions options;
        // The server's path turned around: the client is local on port 50000 and its remote is
        // 4433.
        options.path = {server_path.remote, server_path.local};
        options.trusted_certificate = context->identity()->certificate_hash();
        options.alpn = std::move(alpn);
        auto made = QuicTestClient::connect(options, now);
        EXPECT_TRUE(made) << fmt::format("{:#}", made.error());
        client = std::move(*made);
    }

    // Moves one round of packets; returns how many went (dropped ones included).
    std::size_t step() {
        // Time moves before the timers are checked, so what a timer queues can leave in this same
        // step.
        now += 1ms;
        fire_timers();
        std::size_t moved = 0;
        for (auto& packet : client->write_packets(now)) {
            ++moved;
            if (keep(Direction::to_server, packet)) deliver_to_server(packet);
        }
        if (server) {
            // Replies are copied out and delivered only after write_packets returns, so the hooks
            // and the client never run inside the server's call.
            std::vector<Bytes> replies;
            server->write_packets(now, [&](std::span<const std::uint8_t> packet, const QuicAddress& remote) {
                EXPECT_EQ(remote, server_path.remote);
                EXPECT_LE(packet.size(), QUIC_MAX_UDP_PAYLOAD);
                replies.emplace_back(packet.begin(), packet.end());
            }, 64);
            for (auto& packet : replies) {
                ++moved;
                if (keep(Direction::to_client, packet)) client->receive(packet, now);
            }
        }
        return moved;
    }

    // Steps until done() holds or the simulated time limit passes.
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto deadline = now + limit;
        while (now < deadline) {
            if (done()) return true;
            // The clock jumps only after a step without packets, since a moved packet may still
            // bring an answer. Checking done() again keeps the clock where the condition became
            // true.
            if (step() == 0 && !done()) jump_to_next_timer(deadline);
        }
        // The last step may have met the condition just as the clock reached the deadline.
        return done();
    }

    bool handshake() {
        return run_until([&] { return client->handshake_done() && server && server->handshake_done(); });
    }

    void deliver_to_server(std::span<const std::uint8_t> packet) {
        if (server) return server->receive(server_path, packet, now);
        // A refused packet leaves server null, so the next client packet tries accept again. The
        // error is stored rather than failing the test here.
        auto accepted = QuicConnection::accept(context, server_path, packet, now, &events);
        if (accepted) server = std::move(*accepted);
        else accept_errors.push_back(fmt::format("{:#}", accepted.error()));
    }

    std::shared_ptr<QuicServerContext> context;
    QuicPath server_path;
    QuicTime now = QuicTime(1h);
    RecordingListener events;
    std::unique_ptr<QuicConnection> server;
    std::unique_ptr<QuicTestClient> client;
    std::vector<std::string> accept_errors;
    // Decides each packet's fate: index counts that direction's packets from 0.
    std::function<bool(Direction, std::size_t index)> drop = [](Direction, std::size_t) { return false; };
    std::function<void(Direction, std::span<const std::uint8_t>)> observe = [](Direction, std::span<const std::uint8_t>) {};

private:
    bool keep(Direction direction, std::span<const std::uint8_t> packet) {
        // Each direction has its own count, which advances for dropped packets too. A drop that
        // returns true for to_client and index 0 therefore loses just the server's first packet.
        auto& count = direction == Direction::to_server ? to_server_count_ : to_client_count_;
        observe(direction, packet);
        return !drop(direction, count++);
    }

    void fire_timers() {
        if (client->expiry() <= now) client->handle_expiry(now);
        if (server && server->expiry() <= now) server->handle_expiry(now);
    }

    void jump_to_next_timer(QuicTime deadline) {
        auto next = client->expiry();
        if (server) next = std::min(next, server->expiry());
        // The jump stops at the deadline and never turns the clock back when a timer is already
        // overdue. A timer 300 ms ahead moves now by 300 ms; the next step adds 1 ms and fires it.
        now = std::max(now, std::min(next, deadline));
    }

    std::size_t to_server_count_ = 0;
    std::size_t to_client_count_ = 0;
};

}  // namespace wsbridge::test
