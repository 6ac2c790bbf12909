// The WebTransport path (--webtransport) in process, through the real accept
// loop: the handshake reply offers each connection a session on the port
// under a token of its own, which admits one session while the connection
// lives and no longer, and never shows in the log; and the port's own side:
// QUIC connections over a real socket on 127.0.0.1, routed to and forgotten,
// and versions it does not speak answered with the one it does. Sessions end
// to end are Chromium's test (tests/browser/webtransport.test.mjs).

#include "support/bridge_harness.hpp"
#include "support/fixture.hpp"
#include "support/quic_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

namespace wsbridge::testing {
namespace {

using test::QuicClientOptions;
using test::QuicTestClient;

class WebTransportTest : public ::testing::Test {
protected:
    explicit WebTransportTest(std::vector<std::string> extra = {}) : bridge_(config_with(std::move(extra))) {}

    static Config config_with(std::vector<std::string> extra) {
        std::vector<std::string> args{"--webtransport", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return BridgeHarness::config(std::move(args));
    }

    struct Routed {
        std::unique_ptr<WsClient> client;
        std::string token;  // as the reply names it
    };

    // A client whose handshake got the success reply, with `before` ahead of
    // the object that offers the session (the WebRTC member, when that is on).
    Routed routed(const UdpPeer& login, const UdpPeer& world, std::string_view before = "") {
        auto client = bridge_.connect();
        if (!client) return {};
        const auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port())).data;
        auto prefix = ok_reply("127.0.0.1", login.port(), world.port());
        prefix.pop_back();
        prefix += fmt::format(R"({},"webtransport":{{"port":{},"token":")", before,
                              bridge_.webtransport()->local().port);
        const auto hash = bridge_.webtransport()->certificate_hash();
        EXPECT_TRUE(hash);  // made at start-up
        const auto suffix = fmt::format(R"(","certificateHash":"{:02x}"}}}})", fmt::join(hash.value_or(CertificateHash{}), ""));
        EXPECT_TRUE(reply.starts_with(prefix) && reply.ends_with(suffix)) << reply;
        if (reply.size() < prefix.size() + suffix.size()) return {};
        auto token = reply.substr(prefix.size(), reply.size() - prefix.size() - suffix.size());
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        return {std::move(client), std::move(token)};
    }

    BridgeHarness bridge_;
};

TEST_F(WebTransportTest, TheReplyOffersEachConnectionASessionUnderATokenOfItsOwn) {
    ASSERT_NE(bridge_.webtransport()->local().port, 0);
    UdpPeer login, world;
    auto first = routed(login, world);
    auto second = routed(login, world);
    ASSERT_TRUE(first.client && second.client);
    EXPECT_NE(first.token, second.token);
    EXPECT_TRUE(bridge_.wait_for_line(fmt::format("[{}] routing to ", label_of(second.client->local_port()))));
    EXPECT_EQ(bridge_.webtransport()->tokens().size(), 2u);
    EXPECT_TRUE(bridge_.lines_with(first.token).empty());
    EXPECT_TRUE(bridge_.lines_with(second.token).empty());

    // The WebSocket path is the same beside the offer.
    ASSERT_TRUE(first.client->send_frame(world.port(), "over the websocket"));
    auto datagram = world.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "over the websocket");
}

TEST_F(WebTransportTest, ATokenAdmitsOneSessionWhileItsConnectionLives) {
    UdpPeer login, world;
    auto kept = routed(login, world);
    auto closed = routed(login, world);
    ASSERT_TRUE(kept.client && closed.client);
    auto& tokens = bridge_.webtransport()->tokens();

    const auto link = tokens.redeem(kept.token);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->label, label_of(kept.client->local_port()));
    EXPECT_EQ(tokens.redeem(kept.token), nullptr);

    const auto closed_port = closed.client->local_port();
    EXPECT_TRUE(closed.client->close());
    EXPECT_EQ(bridge_.closing(closed_port), "connection closed");
    EXPECT_EQ(tokens.size(), 0u);  // its entry went with it, unredeemed
    EXPECT_EQ(tokens.redeem(closed.token), nullptr);
}

class WebTransportAndWebRtcTest : public WebTransportTest {
protected:
    WebTransportAndWebRtcTest() : WebTransportTest({"--webrtc", "127.0.0.1:0"}) {}
};

TEST_F(WebTransportAndWebRtcTest, TheWebRtcMemberComesFirst) {
    UdpPeer login, world;
    auto both = routed(login, world, R"(,"webrtc":true)");
    ASSERT_TRUE(both.client);
    EXPECT_EQ(both.token.size(), 32u);
}

// A UDP socket on 127.0.0.1 for a test QUIC client, sending to the bridge's port.
class ClientSocket {
public:
    explicit ClientSocket(std::uint16_t bridge_port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        local_.length = sizeof local_.storage;
        ::getsockname(fd_, local_.data(), &local_.length);
        address.sin_port = htons(bridge_port);
        bridge_ = QuicAddress::from(reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~ClientSocket() { ::close(fd_); }

    QuicPath path() const { return {local_, bridge_}; }
    void send(std::span<const std::uint8_t> packet) const {
        ::sendto(fd_, packet.data(), packet.size(), 0, bridge_.data(), bridge_.length);
    }
    // The next datagram within `wait`, if one comes.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait) const {
        pollfd fds{fd_, POLLIN, 0};
        if (::poll(&fds, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        std::vector<std::uint8_t> buffer(2048);
        const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

private:
    int fd_;
    QuicAddress local_;
    QuicAddress bridge_;
};

// Drives a test client against the bridge's port until `done` or a deadline
// that only a failure reaches.
template <class Done>
bool drive(QuicTestClient& client, const ClientSocket& socket, Done done) {
    const auto deadline = QuicClock::now() + std::chrono::seconds(10);
    while (QuicClock::now() < deadline) {
        if (done()) return true;
        auto now = QuicClock::now();
        if (client.expiry() <= now) client.handle_expiry(now);
        for (const auto& packet : client.write_packets(now)) socket.send(packet);
        while (auto datagram = socket.receive(std::chrono::milliseconds(5))) client.receive(*datagram, QuicClock::now());
    }
    return done();
}

using Counts = std::pair<std::size_t, std::size_t>;  // QUIC connections open, and those without a session

std::unique_ptr<QuicTestClient> quic_client(const ClientSocket& socket, const CertificateHash& trusted) {
    QuicClientOptions options;
    options.path = socket.path();
    options.trusted_certificate = trusted;
    auto client = QuicTestClient::connect(options, QuicClock::now());
    EXPECT_TRUE(client);
    return client ? std::move(*client) : nullptr;
}

TEST_F(WebTransportTest, TheCertificateMadeAtStartUpServesQuicConnectionsWhichAreForgottenWhenTheyEnd) {
    auto* endpoint = bridge_.webtransport();
    const auto hash = endpoint->certificate_hash();
    ASSERT_TRUE(hash);
    const auto counts = [&] {
        return bridge_.on_listener_thread(
            [&] { return std::pair(endpoint->connection_count(), endpoint->connections_without_session()); });
    };
    ClientSocket first_socket(endpoint->local().port), second_socket(endpoint->local().port);
    auto first = quic_client(first_socket, *hash);
    auto second = quic_client(second_socket, *hash);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(drive(*first, first_socket, [&] { return first->handshake_done(); }));
    ASSERT_TRUE(drive(*second, second_socket, [&] { return second->handshake_done(); }));
    EXPECT_TRUE(first->certificate_trusted());
    EXPECT_EQ(first->alpn(), "h3");
    EXPECT_EQ(counts(), (Counts{2, 2}));  // neither has a session

    // Each connection's packets reach its own server connection: each gets
    // the server's HTTP/3 control stream (type 0x00, then SETTINGS) and its
    // two QPACK streams.
    for (auto [client, socket] : {std::pair{first.get(), &first_socket}, std::pair{second.get(), &second_socket}}) {
        EXPECT_TRUE(drive(*client, *socket, [&] { return client->streams().size() == 3; }));
        ASSERT_FALSE(client->streams().empty());
        const auto& control = client->streams().begin()->second.bytes;
        ASSERT_GE(control.size(), 2u);
        EXPECT_EQ(control[0], 0x00);
        EXPECT_EQ(control[1], 0x04);
    }

    first->close(0x100);
    drive(*first, first_socket, [&] { return first->closed().has_value(); });
    EXPECT_TRUE(drive(*second, second_socket, [&] { return counts().first == 1; }));
    second->close(0x100);
    drive(*second, second_socket, [&] { return second->closed().has_value(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counts().first != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(counts(), (Counts{0, 0}));
}

TEST_F(WebTransportTest, AVersionTheBridgeDoesNotSpeakIsAnsweredWithTheOneItDoesAndStartsNothing) {
    auto* endpoint = bridge_.webtransport();
    ClientSocket socket(endpoint->local().port);
    // A long header of version 0x1a2a3a4a with 8-byte IDs, padded to 1,200 bytes.
    std::vector<std::uint8_t> packet{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
    packet.resize(1200);
    socket.send(packet);
    const auto reply = socket.receive(std::chrono::seconds(5));
    ASSERT_TRUE(reply);
    ASSERT_GE(reply->size(), 5u + 1 + 8 + 1 + 8 + 4);
    EXPECT_EQ((*reply)[0] & 0x80, 0x80);
    EXPECT_EQ(std::vector<std::uint8_t>(reply->begin() + 1, reply->begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    const std::vector<std::uint8_t> v1{0, 0, 0, 1};
    EXPECT_EQ(std::vector<std::uint8_t>(reply->end() - 4, reply->end()), v1);

    packet.resize(600);  // too short to be answered: the reply must not amplify a forged source
    socket.send(packet);
    EXPECT_FALSE(socket.receive(std::chrono::milliseconds(200)));
    EXPECT_EQ(bridge_.on_listener_thread([&] { return endpoint->connection_count(); }), 0u);
}

TEST_F(WebTransportTest, ARenewedCertificateServesNewConnectionsAndRepliesWhileOpenOnesKeepTheirs) {
    auto* endpoint = bridge_.webtransport();
    const auto old_hash = endpoint->certificate_hash();
    ASSERT_TRUE(old_hash);
    ClientSocket kept_socket(endpoint->local().port);
    auto kept = quic_client(kept_socket, *old_hash);
    ASSERT_TRUE(kept && drive(*kept, kept_socket, [&] { return kept->handshake_done(); }));

    bridge_.on_listener_thread([&] { endpoint->renew_certificate(); });
    const auto new_hash = endpoint->certificate_hash();
    ASSERT_TRUE(new_hash);
    EXPECT_NE(*new_hash, *old_hash);
    EXPECT_TRUE(bridge_.wait_for_line("webtransport certificate renewed"));
    UdpPeer login, world;
    EXPECT_TRUE(routed(login, world).client);  // its reply names the new hash (routed() checks)

    struct Case {
        const char* name;
        CertificateHash trusted;
        bool served;
    };
    for (const auto& c : {Case{"the new certificate", *new_hash, true}, Case{"the old one", *old_hash, false}}) {
        SCOPED_TRACE(c.name);
        ClientSocket socket(endpoint->local().port);
        auto client = quic_client(socket, c.trusted);
        ASSERT_TRUE(client);
        drive(*client, socket, [&] { return client->handshake_done() || client->closed().has_value(); });
        EXPECT_EQ(client->handshake_done() && client->certificate_trusted(), c.served);
    }
    // The connection made before goes on with the certificate it was shown.
    EXPECT_TRUE(drive(*kept, kept_socket, [&] { return kept->streams().size() == 3; }));
    EXPECT_FALSE(kept->closed().has_value());
}

// A WebTransport port of its own, with `limits`, served on a thread of its own.
class OwnPort {
public:
    explicit OwnPort(WebTransportLimits limits) {
        auto opened =
            WebTransportEndpoint::open(context_, {SocketAddress{IpAddress::v4({127, 0, 0, 1}), 0}, std::nullopt}, limits);
        EXPECT_TRUE(opened) << fmt::format("{:#}", opened.error());
        if (!opened) return;
        endpoint_ = *opened;
        endpoint_->start_sessions();
        serving_ = std::thread([this] { context_.run(); });
    }
    ~OwnPort() {
        work_.reset();
        context_.stop();
        if (serving_.joinable()) serving_.join();
    }

    WebTransportEndpoint& endpoint() { return *endpoint_; }
    std::uint16_t port() const { return endpoint_->local().port; }
    CertificateHash hash() const { return endpoint_->certificate_hash().value_or(CertificateHash{}); }
    // QUIC connections open, and those without a session, read on the port's thread.
    Counts counts() {
        std::packaged_task<Counts()> task(
            [this] { return Counts{endpoint_->connection_count(), endpoint_->connections_without_session()}; });
        auto done = task.get_future();
        net::post(context_, [&task] { task(); });
        return done.get();
    }

private:
    net::io_context context_;
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(context_);
    std::shared_ptr<WebTransportEndpoint> endpoint_;
    std::thread serving_;
};

TEST(WebTransportPort, ConnectionsWithoutASessionAreBoundedAndTheBoundFreesAsTheyEnd) {
    OwnPort own({.max_without_session = 2});
    const auto hash = own.hash();
    const auto port = own.port();

    ClientSocket first_socket(port), second_socket(port), third_socket(port);
    auto first = quic_client(first_socket, hash);
    auto second = quic_client(second_socket, hash);
    auto third = quic_client(third_socket, hash);
    ASSERT_TRUE(first && second && third);
    EXPECT_TRUE(drive(*first, first_socket, [&] { return first->handshake_done(); }));
    EXPECT_TRUE(drive(*second, second_socket, [&] { return second->handshake_done(); }));
    // The third's Initials are dropped while two wait (for half a second
    // here: the bound holds however long they wait).
    const auto until = QuicClock::now() + std::chrono::milliseconds(500);
    drive(*third, third_socket, [&] { return third->handshake_done() || QuicClock::now() > until; });
    EXPECT_FALSE(third->handshake_done());
    EXPECT_EQ(own.counts(), (Counts{2, 2}));

    first->close(0x100);
    drive(*first, first_socket, [&] { return first->closed().has_value(); });
    // The client's Initial goes out again on its own timer, and now gets in.
    EXPECT_TRUE(drive(*third, third_socket, [&] { return third->handshake_done(); }));
    EXPECT_TRUE(third->certificate_trusted());
}

TEST(WebTransportPort, AConnectionWithoutASessionByItsDeadlineIsClosed) {
    OwnPort own({.session_deadline = std::chrono::milliseconds(200)});
    ClientSocket socket(own.port());
    auto client = quic_client(socket, own.hash());
    ASSERT_TRUE(client);
    // The client keeps the connection busy all along; the deadline holds anyway.
    EXPECT_TRUE(drive(*client, socket, [&] {
        if (client->handshake_done()) client->send_datagram(std::vector<std::uint8_t>{0, 1});
        return client->closed().has_value();
    }));
    ASSERT_TRUE(client->closed());
    EXPECT_TRUE(client->closed()->by_peer);
    EXPECT_EQ(client->closed()->error_code, 0x100u);  // H3_NO_ERROR
    EXPECT_EQ(own.counts(), (Counts{0, 0}));
}

}  // namespace
}  // namespace wsbridge::testing
