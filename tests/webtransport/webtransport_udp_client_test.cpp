// The tests' WebTransport client over a real UDP socket, as process tests and
// the bench drive it, against the server's stack behind a socket on
// 127.0.0.1 served by a thread of the test's own.

#include "webtransport_link.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace wsbridge::test {
namespace {

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 11);
    return bytes;
}

// One server connection behind a UDP socket on 127.0.0.1, run by a thread
// until stop(); what its handlers recorded is read after that.
class UdpServer {
public:
    explicit UdpServer(std::string accepted_path) : context_(make_server_context()), events_(std::move(accepted_path)) {
        events_.echo = true;
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        local_.length = sizeof local_.storage;
        ::getsockname(fd_, local_.data(), &local_.length);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpServer() {
        stop();
        ::close(fd_);
    }

    std::uint16_t port() const { return ntohs(reinterpret_cast<const sockaddr_in*>(local_.data())->sin_port); }
    const CertificateHash& certificate_hash() const { return context_->identity()->certificate_hash(); }
    const WebTransportServer& stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        return events_;
    }

private:
    void run() {
        while (!stopping_) {
            pollfd entry{fd_, POLLIN, 0};
            ::poll(&entry, 1, 5);
            receive_all();
            const auto now = QuicClock::now();
            if (!connection_) continue;
            if (connection_->expiry() <= now) connection_->handle_expiry(now);
            connection_->write_packets(now, [&](std::span<const std::uint8_t> packet, const QuicAddress& to) {
                ::sendto(fd_, packet.data(), packet.size(), 0, to.data(), to.length);
            }, 64);
        }
    }

    void receive_all() {
        Bytes buffer(QUIC_MAX_RECEIVED_UDP_PAYLOAD);
        for (;;) {
            QuicAddress from;
            from.length = sizeof from.storage;
            const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, from.data(), &from.length);
            if (got < 0) return;
            const auto packet = std::span(buffer).first(static_cast<std::size_t>(got));
            const QuicPath path{local_, from};
            if (connection_) {
                connection_->receive(path, packet, QuicClock::now());
                continue;
            }
            auto accepted = QuicConnection::accept(context_, path, packet, QuicClock::now(), &events_);
            if (!accepted) continue;  // the test's client sends a valid Initial first
            connection_ = std::move(*accepted);
            events_.transport.connection = connection_.get();
        }
    }

    std::shared_ptr<QuicServerContext> context_;
    WebTransportServer events_;
    std::unique_ptr<QuicConnection> connection_;
    int fd_ = -1;
    QuicAddress local_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::unique_ptr<WebTransportUdpClient> start_client(std::uint16_t port, const CertificateHash& hash, std::string path) {
    WebTransportUdpOptions options;
    options.server_port = port;
    options.certificate_hash = hash;
    options.path = std::move(path);
    auto client = WebTransportUdpClient::start(options);
    EXPECT_TRUE(client) << fmt::format("{:#}", client.error());
    return client ? std::move(*client) : nullptr;
}

TEST(WebTransportUdpClient, OpensASessionEchoesDatagramsAndEndsIt) {
    UdpServer server("/good-token");
    auto client = start_client(server.port(), server.certificate_hash(), "/good-token");
    ASSERT_TRUE(client);
    const auto opened = client->open();
    ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());

    std::vector<Bytes> sent, echoed;
    for (std::uint8_t i = 0; i < 20; ++i) {
        sent.push_back(pattern(10 + i * 50, i));
        ASSERT_TRUE(client->send_datagram(sent.back()));
    }
    // A failure bound only: loopback echoes in milliseconds, and loses nothing here.
    EXPECT_TRUE(client->run_until([&] {
        for (auto& datagram : client->take_datagrams()) echoed.push_back(std::move(datagram));
        return echoed.size() == sent.size();
    }, 10s));
    EXPECT_EQ(echoed, sent);

    client->end_session();
    EXPECT_TRUE(client->run_until([&] { return client->client().state() == SessionState::closed; }, 10s));
    client->close();
    const auto& events = server.stop();
    EXPECT_EQ(events.sessions_opened, 1);
    EXPECT_EQ(events.sessions_closed, 1);
    EXPECT_EQ(events.datagrams, sent);
}

TEST(WebTransportUdpClient, OpenSaysWhyNoSessionCame) {
    enum class Server { listening, gone };
    struct Case {
        std::string name;
        Server server;
        bool trusts_the_server;
        std::string path;
        std::chrono::milliseconds timeout;
        std::string error;
    };
    const Case cases[] = {
        {"an unknown token", Server::listening, true, "/other-token", 10s,
         "the server refused the session with status 404"},
        {"another certificate", Server::listening, false, "/good-token", 10s,
         "before the session opened: its certificate is not the one the hash names"},
        {"no server", Server::gone, true, "/good-token", 300ms,
         "no session within 300 ms: the QUIC handshake did not finish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<UdpServer>("/good-token");
        const auto port = server->port();
        CertificateHash hash = server->certificate_hash();
        if (!c.trusts_the_server) hash.fill(0xab);
        if (c.server == Server::gone) server.reset();  // its port now answers with ICMP errors only
        auto client = start_client(port, hash, c.path);
        ASSERT_TRUE(client);
        const auto opened = client->open(c.timeout);
        ASSERT_FALSE(opened);
        EXPECT_NE(fmt::format("{:#}", opened.error()).find(c.error), std::string::npos)
            << fmt::format("{:#}", opened.error());
    }
}

}  // namespace
}  // namespace wsbridge::test
