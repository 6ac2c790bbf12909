// The server connection behind a real UDP socket on 127.0.0.1, routed the way
// the QUIC port routes: by the packet header's destination ID, the client's
// original one until it learns the server's.
#include "quic/quic_connection.hpp"
#include "quic/quic_packet_header.hpp"
#include "quic_link.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_map>

namespace wsbridge::test {
namespace {

// A non-blocking IPv4 socket on loopback that owns its descriptor and closes it on destruction.
class UdpSocket {
public:
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
        // The port stays 0, so the system picks a free one; getsockname then reads back the
        // address that was really bound, which the other side needs as its target.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        local_.length = sizeof local_.storage;
        ::getsockname(fd_, local_.data(), &local_.length);
    }
    ~UdpSocket() { ::close(fd_); }

    int fd() const { return fd_; }
    const QuicAddress& local() const { return local_; }
    void send(std::span<const std::uint8_t> packet, const QuicAddress& to) const {
        ::sendto(fd_, packet.data(), packet.size(), 0, to.data(), to.length);
    }
    // One datagram and its source, if one is waiting.
    std::optional<std::pair<Bytes, QuicAddress>> receive() const {
        // The extra byte keeps an oversized datagram from being cut silently to the limit: it
        // would come back one byte longer than allowed.
        Bytes buffer(QUIC_MAX_RECEIVED_UDP_PAYLOAD + 1);
        QuicAddress from;
        // recvfrom reads this length as the room available and overwrites it with the sender's
        // address length, so it must be set before each call.
        from.length = sizeof from.storage;
        const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, from.data(), &from.length);
        // With nothing waiting the call fails at once, which ends the callers' drain loops. An
        // empty datagram gives 0 and is still returned.
        if (got < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return std::pair{std::move(buffer), from};
    }

private:
    int fd_;
    QuicAddress local_;
};

// Echoes every datagram, and every stream's bytes on the same stream.
class EchoListener : public RecordingListener {
public:
    void on_datagram(std::span<const std::uint8_t> payload) override {
        RecordingListener::on_datagram(payload);
        connection->send_datagram(payload);
    }
    void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) override {
        RecordingListener::on_stream_data(stream_id, bytes, fin);
        // Passing fin on makes the echo end its side of the stream with the same bytes that ended
        // the client's.
        EXPECT_TRUE(connection->write_stream(stream_id, bytes, fin));
    }
    // These two keep the route table in step with the connection's IDs. They replace the recording
    // versions, so added_ids and retired_ids stay empty here.
    void on_connection_id_added(const QuicConnectionId& id) override { routes->emplace(id, connection); }
    void on_connection_id_retired(const QuicConnectionId& id) override { routes->erase(id); }

    // Borrowed, and null until the test has accepted a connection; the echo callbacks dereference
    // it without a check.
    QuicConnection* connection = nullptr;
    std::unordered_map<QuicConnectionId, QuicConnection*>* routes = nullptr;
};

TEST(QuicOverUdp, AHandshakeStreamAndDatagramsEchoOverLoopback) {
    const auto context = make_context();
    UdpSocket server_socket;
    UdpSocket client_socket;
    QuicClientOptions options;
    options.path = {client_socket.local(), server_socket.local()};
    options.trusted_certificate = context->identity()->certificate_hash();
    auto client = std::move(*QuicTestClient::connect(options, QuicClock::now()));

    std::unordered_map<QuicConnectionId, QuicConnection*> routes;
    std::unique_ptr<QuicConnection> server;
    EchoListener events;
    events.routes = &routes;
    std::size_t unrouted = 0;

    // A failed ASSERT inside this lambda leaves only the lambda, and the test's loop goes on. Such
    // macros also need a void function, hence the void returns.
    const auto route = [&](const Bytes& datagram, const QuicAddress& from) {
        const auto header = read_packet_header(datagram);
        ASSERT_TRUE(header);
        const auto found = routes.find(header->destination);
        if (found != routes.end()) return found->second->receive({server_socket.local(), from}, datagram, QuicClock::now());
        // Only an Initial may open the connection, and only once. Anything else without a route is
        // counted, and the test expects that count to be 0.
        if (header->kind != QuicPacketKind::initial || server) return void(++unrouted);
        auto accepted = QuicConnection::accept(context, {server_socket.local(), from}, datagram, QuicClock::now(), &events);
        ASSERT_TRUE(accepted) << fmt::format("{:#}", accepted.error());
        server = std::move(*accepted);
        events.connection = server.get();
        // Until the client learns a server ID it keeps sending to this one, so without the entry
        // its next packets would find no route.
        routes.emplace(server->original_destination_id(), server.get());
        // Adds the IDs the connection already holds after accept; later ones arrive through
        // on_connection_id_added.
        for (const auto& id : server->connection_ids()) routes.emplace(id, server.get());
    };

    // Seed 21 sets the stream's bytes apart from the datagrams, which use seeds 0 to 4.
    const Bytes message = pattern(5'000, 21);
    bool sent = false;
    const auto deadline = QuicClock::now() + 10s;  // a failure bound only; the exchange takes milliseconds
    while (QuicClock::now() < deadline) {
        const auto now = QuicClock::now();
        // Timers run before the writes so that packets they cause leave in the same pass.
        if (client->expiry() <= now) client->handle_expiry(now);
        if (server && server->expiry() <= now) server->handle_expiry(now);
        for (const auto& packet : client->write_packets(now)) client_socket.send(packet, server_socket.local());
        if (server) {
            server->write_packets(now, [&](std::span<const std::uint8_t> packet, const QuicAddress& to) {
                server_socket.send(packet, to);
            });
        }
        if (client->handshake_done() && !sent) {
            const auto stream = client->open_bidi_stream();
            ASSERT_TRUE(stream);
            ASSERT_TRUE(client->write_stream(*stream, message, true));
            for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(client->send_datagram(pattern(200, i)));
            sent = true;
            // Skips the poll, so the data just queued is written at once instead of after a wait
            // of up to 5 ms.
            continue;
        }
        const auto& streams = client->streams();
        // Stream 0 is the first bidirectional stream a QUIC client opens. The exchange is over
        // once its echo has ended and all five datagrams are back; contains comes first because at
        // throws for a missing key.
        if (sent && client->datagrams().size() == 5 && streams.contains(0) && streams.at(0).fin) break;
        // The short poll timeout returns to the timer checks even when no packet arrives. Both
        // sockets are then drained whatever poll reported.
        pollfd fds[] = {{server_socket.fd(), POLLIN, 0}, {client_socket.fd(), POLLIN, 0}};
        ::poll(fds, 2, 5);
        while (auto datagram = server_socket.receive()) route(datagram->first, datagram->second);
        while (auto datagram = client_socket.receive()) client->receive(datagram->first, QuicClock::now());
    }
    // The loop also ends at the deadline, so everything it waited for is asserted again.
    ASSERT_TRUE(client->handshake_done());
    ASSERT_EQ(client->datagrams().size(), 5u);  // loopback loses nothing
    // Datagram i was sent with seed i, so this checks the order of the echoes as well as their
    // content.
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(client->datagrams()[i], pattern(200, i));
    ASSERT_TRUE(client->streams().contains(0));
    EXPECT_EQ(client->streams().at(0).bytes, message);
    EXPECT_TRUE(client->streams().at(0).fin);
    EXPECT_EQ(unrouted, 0u);
    EXPECT_TRUE(events.closes.empty());
}

}  // namespace
}  // namespace wsbridge::test
