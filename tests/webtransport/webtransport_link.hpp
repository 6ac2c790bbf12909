#pragma once

#include "quic/quic_connection.hpp"
#include "support/webtransport_client.hpp"
#include "webtransport/http3_server_connection.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The tests' WebTransport client and the server's stack wired by hand: a
// QuicConnection feeding an Http3ServerConnection through a small transport
// adapter, packets moved in memory on a simulated clock. Each step moves
// every packet either side has to send (unless the test's filter drops it)
// and lets a millisecond pass; when both sides are quiet the clock jumps to
// the next timer.
namespace wsbridge::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

enum class Direction { to_server, to_client };

// What the HTTP/3 layer asks of QUIC, done on one server connection.
class QuicHttp3Transport : public h3::Http3Transport {
public:
    std::optional<std::int64_t> open_uni_stream() override {
        auto id = connection->open_uni_stream();
        if (!id) return std::nullopt;
        return *id;
    }
    void write_stream(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) override {
        if (auto written = connection->write_stream(id, bytes, fin); !written)
            failures.push_back(fmt::format("write stream {}: {:#}", id, written.error()));
    }
    void reset_stream(std::int64_t id, std::uint64_t app_error) override { connection->reset_stream(id, app_error); }
    bool send_datagram(std::span<const std::uint8_t> payload) override { return connection->send_datagram(payload); }
    void close(std::uint64_t app_error, std::string_view reason) override {
        connection->close(app_error, std::string(reason));
    }

    QuicConnection* connection = nullptr;
    std::vector<std::string> failures;
};

// The server's side of the link: the QUIC connection's events go to HTTP/3,
// whose handlers the test reads.
class WebTransportServer : public QuicConnectionListener {
public:
    explicit WebTransportServer(std::string accepted_path) : accepted_path_(std::move(accepted_path)) {}

    void on_handshake_done() override { http3.start(); }
    void on_stream_data(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) override {
        http3.take_stream_data(id, bytes, fin);
    }
    void on_stream_reset(std::int64_t id, std::uint64_t) override { http3.take_stream_reset(id); }
    void on_datagram(std::span<const std::uint8_t> payload) override { http3.take_datagram(payload); }
    void on_closed(const QuicCloseReason& reason) override {
        closes.push_back(reason);
        http3.take_connection_closed();
    }

    QuicHttp3Transport transport;
    std::vector<h3::Request> requests;
    int sessions_opened = 0;
    int sessions_closed = 0;
    std::vector<Bytes> datagrams;
    std::vector<QuicCloseReason> closes;
    bool echo = false;  // send each session datagram back
    h3::Http3ServerConnection http3{transport, handlers()};

private:
    h3::Http3ServerConnection::Handlers handlers() {
        return {
            .accept =
                [this](const h3::Request& request) {
                    requests.push_back(request);
                    return request.path == accepted_path_;
                },
            .session_open = [this] { ++sessions_opened; },
            .datagram =
                [this](std::span<const std::uint8_t> payload) {
                    datagrams.emplace_back(payload.begin(), payload.end());
                    if (echo) http3.send_datagram(payload);
                },
            .session_closed = [this] { ++sessions_closed; },
        };
    }

    std::string accepted_path_;
};

inline std::shared_ptr<QuicServerContext> make_server_context() {
    auto identity = QuicIdentity::generate();
    EXPECT_TRUE(identity) << fmt::format("{:#}", identity.error());
    auto context = QuicServerContext::create(*identity);
    EXPECT_TRUE(context) << fmt::format("{:#}", context.error());
    return *context;
}

class WebTransportLink {
public:
    explicit WebTransportLink(WebTransportRequest request, std::string accepted_path = "/good-token")
        : context(make_server_context()), server(std::move(accepted_path)) {
        server_path = {loopback_address(4433), loopback_address(50000)};
        QuicClientOptions options;
        options.path = {server_path.remote, server_path.local};
        options.trusted_certificate = context->identity()->certificate_hash();
        auto made = WebTransportClient::connect(options, std::move(request), now);
        EXPECT_TRUE(made) << fmt::format("{:#}", made.error());
        client = std::move(*made);
    }

    // Moves one round of packets; returns how many went (dropped ones included).
    std::size_t step() {
        now += 1ms;
        fire_timers();
        std::size_t moved = 0;
        for (auto& packet : client->write_packets(now)) {
            ++moved;
            if (keep(Direction::to_server)) deliver_to_server(packet);
        }
        if (connection) {
            std::vector<Bytes> replies;
            connection->write_packets(now, [&](std::span<const std::uint8_t> packet, const QuicAddress&) {
                replies.emplace_back(packet.begin(), packet.end());
            }, 64);
            for (auto& packet : replies) {
                ++moved;
                if (keep(Direction::to_client)) client->receive(packet, now);
            }
        }
        return moved;
    }

    // Steps until done() holds or the simulated time limit passes.
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto deadline = now + limit;
        while (now < deadline) {
            if (done()) return true;
            if (step() == 0 && !done()) jump_to_next_timer(deadline);
        }
        return done();
    }

    // Until the client's session has an outcome (open, refused, failed, closed).
    bool settle() {
        return run_until([&] { return client->state() != SessionState::connecting; });
    }

    // Lets `duration` of simulated time pass with packets moving.
    void idle(std::chrono::milliseconds duration) {
        const auto until = now + duration;
        run_until([&] { return now >= until; });
    }

    std::shared_ptr<QuicServerContext> context;
    QuicPath server_path;
    QuicTime now = QuicTime(1h);
    WebTransportServer server;
    std::unique_ptr<QuicConnection> connection;
    std::unique_ptr<WebTransportClient> client;
    std::vector<std::string> accept_errors;
    // Decides each packet's fate: index counts that direction's packets from 0.
    std::function<bool(Direction, std::size_t index)> drop = [](Direction, std::size_t) { return false; };

private:
    void deliver_to_server(std::span<const std::uint8_t> packet) {
        if (connection) return connection->receive(server_path, packet, now);
        auto accepted = QuicConnection::accept(context, server_path, packet, now, &server);
        if (!accepted) {
            accept_errors.push_back(fmt::format("{:#}", accepted.error()));
            return;
        }
        connection = std::move(*accepted);
        server.transport.connection = connection.get();
    }

    bool keep(Direction direction) {
        auto& count = direction == Direction::to_server ? to_server_count_ : to_client_count_;
        return !drop(direction, count++);
    }

    void fire_timers() {
        if (client->expiry() <= now) client->handle_expiry(now);
        if (connection && connection->expiry() <= now) connection->handle_expiry(now);
    }

    void jump_to_next_timer(QuicTime deadline) {
        auto next = client->expiry();
        if (connection) next = std::min(next, connection->expiry());
        now = std::max(now, std::min(next, deadline));
    }

    std::size_t to_server_count_ = 0;
    std::size_t to_client_count_ = 0;
};

}  // namespace wsbridge::test
