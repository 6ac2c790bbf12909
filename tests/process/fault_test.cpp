// Faults and abuse from the open internet, against the real binary on loopback.
//
// Every test keeps one healthy connection relaying through the bridge beside
// the misbehaving clients, and ends by checking that the process is still
// running, that it wrote no sanitizer report, and that the healthy connection
// still relays.

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/raw_ws.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace wsbridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The WebSocket layer's words for a frame or message over its limit.
constexpr std::string_view MESSAGE_TOO_BIG = "The WebSocket message exceeded the locally configured limit";

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start(std::optional<int> max_descriptors = std::nullopt, std::vector<std::string> args = {}) {
        healthy_.reset();
        // The workers are fixed, so that what these tests measure does not
        // depend on how many processors the machine has: each worker holds
        // descriptors of its own (the room left under a descriptor limit),
        // and the allocator keeps caches per thread (the memory a test
        // measures; a sanitizer's runtime more so: under ThreadSanitizer the
        // unfinished messages' test grew by 9 to 11 MiB with 13 workers,
        // over its 8 MiB bound, and by 1.5 to 3 MiB with 2).
        args.insert(args.end(), {"--workers", "2"});
        bridge_ = Bridge::start(std::move(args), {{"QUILLMERE_LOG", "info"}}, max_descriptors);
        ASSERT_NE(bridge_.port, 0) << bridge_.process->err();
        healthy_ = routed_client();
        ASSERT_TRUE(healthy_);
        ASSERT_TRUE(round_trip(*healthy_, "before"));
    }

    void TearDown() override {
        if (bridge_.process && healthy_) expect_unaffected("at the end");
    }

    int pid() const { return bridge_.process->pid(); }

    // A Beast client whose handshake succeeded, routed to the echo server.
    std::unique_ptr<WsClient> routed_client() {
        auto client = WsClient::connect("127.0.0.1", bridge_.port);
        if (!client) return nullptr;
        auto reply = client->handshake(hello("127.0.0.1", echo_login_.port(), echo_world_.port()));
        if (!reply.is_text() || reply.data.find(R"("ok":true)") == std::string::npos) {
            ADD_FAILURE() << "handshake failed: " << reply.data << reply.error;
            return nullptr;
        }
        return client;
    }

    // A hand-written client that completed the upgrade and the handshake.
    std::unique_ptr<RawWsClient> routed_raw_client(std::uint16_t login, std::uint16_t world,
                                                   std::optional<int> receive_buffer = std::nullopt) {
        auto client = RawWsClient::connect(bridge_.port, 5s, receive_buffer);
        if (!client || !client->upgrade()) return nullptr;
        if (!client->send(FrameSpec(opcode::text), hello("127.0.0.1", login, world))) return nullptr;
        auto reply = client->read_frame();
        if (!reply.is_frame() || reply->opcode != opcode::text || reply->payload.find(R"("ok":true)") == std::string::npos) {
            ADD_FAILURE() << "handshake failed: " << (reply.is_frame() ? reply->payload : to_string(reply.status));
            return nullptr;
        }
        return client;
    }

    // A hand-written client past the upgrade and, when `routed`, the handshake too.
    std::unique_ptr<RawWsClient> upgraded_raw_client(bool routed, std::uint16_t login, std::uint16_t world) {
        if (routed) return routed_raw_client(login, world);
        auto client = RawWsClient::connect(bridge_.port);
        if (!client || !client->upgrade()) return nullptr;
        return client;
    }

    // One datagram out to the echo server and back.
    bool round_trip(WsClient& client, const std::string& payload) {
        if (!client.send_frame(echo_login_.port(), payload)) return false;
        auto message = client.read();
        EXPECT_EQ(message.data, frame_bytes(echo_login_.port(), payload)) << message.error;
        return message.data == frame_bytes(echo_login_.port(), payload);
    }

    std::string sanitizer_report() const {
        const char* dir = std::getenv("WSBRIDGE_CHILD_REPORTS");  // set in sanitizer builds
        if (dir) {
            std::ifstream in(fmt::format("{}/child.{}", dir, pid()));
            std::stringstream text;
            text << in.rdbuf();
            if (!text.str().empty()) return text.str();
        }
        auto err = bridge_.process->err();
        for (const char* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                                 "ERROR: LeakSanitizer", "fatal: connection task threw"})
            if (err.find(mark) != std::string::npos) return err;
        return {};
    }

    // The process runs on, reported nothing, and the healthy connection relays.
    void expect_unaffected(const std::string& when) {
        SCOPED_TRACE(when);
        auto exited = bridge_.process->wait(0ms);
        ASSERT_FALSE(exited) << "the bridge exited with status " << *exited << ":\n" << bridge_.process->err();
        EXPECT_EQ(sanitizer_report(), "");
        EXPECT_TRUE(round_trip(*healthy_, "healthy " + when));
    }

    // The closing line of one connection, "[label] connection closed" or "... ended: ...".
    std::optional<std::string> closing_line(std::uint16_t client_port, std::chrono::milliseconds timeout = 10s) {
        return bridge_.process->wait_for_err_line(fmt::format("[{}] connection ", label_of(client_port)), timeout);
    }

    UdpEcho echo_login_, echo_world_;
    Bridge bridge_;
    std::unique_ptr<WsClient> healthy_;
};

// ---------------------------------------------------------------------------
// Clients that vanish

enum class Stage { connected, partial_request, upgraded, relaying };
enum class Ending { close, reset, half_close };

TEST_F(FaultTest, ClientsVanishingAtEveryStageEndOnlyTheirConnection) {
    struct Case {
        Stage stage;
        Ending ending;
        bool server_keeps_sending;  // datagrams for the client go on arriving after it left
        std::string closing;        // what the closing line says after the label
    };
    const Case cases[] = {
        {Stage::connected, Ending::close, false, "connection ended: [{}] websocket handshake: "},
        {Stage::connected, Ending::reset, false, "connection ended: [{}] websocket handshake: "},
        {Stage::partial_request, Ending::close, false, "connection ended: [{}] websocket handshake: "},
        {Stage::partial_request, Ending::reset, false, "connection ended: [{}] websocket handshake: "},
        {Stage::partial_request, Ending::half_close, false, "connection ended: [{}] websocket handshake: "},
        {Stage::upgraded, Ending::close, false, "connection ended: ws closed before handshake"},
        {Stage::upgraded, Ending::reset, false, "connection ended: ws read during handshake: "},
        {Stage::upgraded, Ending::half_close, false, "connection ended: ws closed before handshake"},
        // Without server traffic only the client's side can end the relay: the
        // bridge must notice the end of the stream by itself.
        {Stage::relaying, Ending::close, false, "connection ended: [{}] ws read: "},
        {Stage::relaying, Ending::reset, false, "connection ended: [{}] ws read: "},
        {Stage::relaying, Ending::half_close, false, "connection ended: [{}] ws read: "},
        {Stage::relaying, Ending::close, true, "connection ended: [{}] "},
        {Stage::relaying, Ending::reset, true, "connection ended: [{}] "},
        {Stage::relaying, Ending::half_close, true, "connection ended: [{}] "},
    };
    UdpPeer login, world;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("stage {} ending {} server sending {}", static_cast<int>(c.stage),
                                 static_cast<int>(c.ending), c.server_keeps_sending));
        std::unique_ptr<RawWsClient> client;
        if (c.stage == Stage::relaying) {
            client = routed_raw_client(login.port(), world.port());
        } else {
            client = RawWsClient::connect(bridge_.port);
            ASSERT_TRUE(client);
            ASSERT_TRUE(bridge_.process->wait_for_err_line(fmt::format("[{}] accepted", label_of(client->local_port()))));
        }
        ASSERT_TRUE(client);
        std::uint16_t bridge_udp = 0;
        switch (c.stage) {
            case Stage::connected: break;
            case Stage::partial_request: {
                auto request = RawWsClient::upgrade_request();
                ASSERT_TRUE(client->write(request.substr(0, request.size() / 2)));
                break;
            }
            case Stage::upgraded: ASSERT_TRUE(client->upgrade()); break;
            case Stage::relaying: {
                ASSERT_TRUE(client->send({}, frame_bytes(login.port(), "in flight")));
                auto datagram = login.receive();
                ASSERT_TRUE(datagram);
                bridge_udp = datagram->from_port;
                if (c.server_keeps_sending) {  // a datagram on its way to the client as it goes
                    ASSERT_TRUE(login.send_to("127.0.0.1", bridge_udp, "to a client about to vanish"));
                } else {
                    ASSERT_TRUE(login.send_to("127.0.0.1", bridge_udp, "the last one"));
                    auto last = client->read_frame();
                    ASSERT_TRUE(last.is_frame()) << to_string(last.status);
                    EXPECT_EQ(last->payload, frame_bytes(login.port(), "the last one"));
                }
                break;
            }
        }
        const auto label = label_of(client->local_port());
        switch (c.ending) {
            case Ending::close: client->close(); break;
            case Ending::reset: client->reset(); break;
            case Ending::half_close:
                client->shutdown_write();
                EXPECT_TRUE(client->wait_closed()) << "the bridge must end a half-closed connection";
                break;
        }
        if (c.server_keeps_sending)
            for (int i = 0; i < 20; ++i) login.send_to("127.0.0.1", bridge_udp, "after the client left");

        auto line = closing_line(client->local_port());
        ASSERT_TRUE(line) << bridge_.process->err();
        const auto expected = fmt::format("[{}] ", label) + fmt::format(fmt::runtime(c.closing), label);
        EXPECT_NE(line->find(expected), std::string::npos) << *line << "\nexpected: " << expected;
        expect_unaffected("after the client vanished");
    }
}

// ---------------------------------------------------------------------------
// Frames no client library would send

TEST_F(FaultTest, MalformedFramesEndOnlyTheirConnection) {
    struct Case {
        std::string name;
        FrameSpec frame;
        std::string payload;
    };
    const Case cases[] = {
        {"unmasked binary frame", {opcode::binary, /*fin=*/true, /*masked=*/false}, "\x23\x28unmasked"},
        {"unmasked text frame", {opcode::text, /*fin=*/true, /*masked=*/false}, "{}"},
        {"reserved data opcode 0x3", FrameSpec(0x3), "\x23\x28reserved"},
        {"reserved control opcode 0xB", FrameSpec(0xB), ""},
        {"ping without FIN", {opcode::ping, /*fin=*/false}, "fragmented"},
        {"close without FIN", {opcode::close, /*fin=*/false}, ""},
        {"continuation with nothing to continue", FrameSpec(opcode::continuation), "\x23\x28"},
        {"control frame longer than 125 bytes", FrameSpec(opcode::ping), std::string(126, 'p')},
    };
    UdpPeer login, world;
    for (bool in_relay : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (in_relay ? " (in the relay)" : " (before the handshake)"));
            auto client = upgraded_raw_client(in_relay, login.port(), world.port());
            ASSERT_TRUE(client);
            const auto label = label_of(client->local_port());
            ASSERT_TRUE(client->send(c.frame, c.payload));

            // Before the handshake the client may first get the failure reply;
            // either way the bridge ends the connection.
            std::vector<ServerFrame> received;
            FrameRead read;
            while ((read = client->read_frame(10s)).is_frame()) received.push_back(read.frame);
            EXPECT_EQ(to_string(read.status), "ended") << "the bridge must end the connection";
            for (const auto& frame : received)
                if (frame.opcode == opcode::text)
                    EXPECT_NE(frame.payload.find(R"({"v":1,"ok":false,"error":"ws read during handshake: )"),
                              std::string::npos)
                        << frame.payload;
                else
                    EXPECT_EQ(frame.opcode, opcode::close) << "only a failure reply and a Close may come back";
            client->close();

            auto line = closing_line(client->local_port());
            ASSERT_TRUE(line) << bridge_.process->err();
            const auto expected = in_relay ? fmt::format("[{0}] connection ended: [{0}] ws read: ", label)
                                           : fmt::format("[{}] connection ended: ws read during handshake: ", label);
            EXPECT_NE(line->find(expected), std::string::npos) << *line;
            EXPECT_FALSE(login.receive(10ms)) << "nothing of a bad frame reaches the server";
            expect_unaffected("after " + c.name);
        }
    }
}

// Text that is not UTF-8 fails the WebSocket layer's own check: the layer
// sends its Close (1007, invalid payload data) and shuts the stream, so the
// failure reply that follows has nowhere to go. The task ends once the client
// has closed its side too.
TEST_F(FaultTest, InvalidUtf8InTheHandshakeGetsTheLayersCloseAndEnds) {
    const std::string cases[] = {
        "\xff\xff\xff\xff",
        "{\"v\":1,\"host\":\"\xff\xfe\",\"login_port\":9000}",
        "{\"v\":1,\"host\":\"\xc0\xaf\",\"login_port\":9000}",      // overlong "/"
        "{\"v\":1,\"host\":\"\xed\xa0\x80\",\"login_port\":9000}",  // a UTF-16 surrogate
        "{\"v\":1,\"host\":\"\xe2\x82",                             // cut inside a character
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        auto client = RawWsClient::connect(bridge_.port);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->upgrade());
        ASSERT_TRUE(client->send(FrameSpec(opcode::text), text));

        auto close = client->read_frame();
        ASSERT_TRUE(close.is_frame()) << to_string(close.status);
        EXPECT_EQ(close->opcode, opcode::close) << "invalid text must never be routed: " << close->payload;
        EXPECT_EQ(close->payload, std::string("\x03\xef", 2)) << "status 1007, no reason";
        EXPECT_EQ(to_string(client->read_frame().status), "ended") << "nothing follows the Close";
        const auto port = client->local_port();
        client->close();
        auto line = closing_line(port);
        ASSERT_TRUE(line) << bridge_.process->err();
        EXPECT_EQ(line->substr(line->find("] [") + 2),
                  fmt::format("[{}] connection ended: ws read during handshake: The WebSocket frame payload was not "
                              "valid utf8",
                              label_of(port)));
        expect_unaffected("after invalid UTF-8");
    }
}

// ---------------------------------------------------------------------------
// Memory

// A frame may be at most 16 MiB: a header announcing more is refused as it
// arrives, with the WebSocket layer's Close 1009 (message too big), without
// waiting for a payload that may never come. The connection ends when the
// client answers that Close by closing, as clients do.
TEST_F(FaultTest, FrameHeadersOverTheFrameLimitAreRefusedAtOnce) {
    constexpr std::uint64_t ANNOUNCED = 20u << 20;
    UdpPeer login, world;
    for (bool in_relay : {false, true}) {
        SCOPED_TRACE(in_relay ? "in the relay" : "before the handshake");
        auto client = upgraded_raw_client(in_relay, login.port(), world.port());
        ASSERT_TRUE(client);
        const FrameSpec spec(in_relay ? opcode::binary : opcode::text, true, true, ANNOUNCED);
        ASSERT_TRUE(client->write(client_frame(spec, std::string(100, 'a'))));  // 100 bytes of 20 MiB
        auto refusal = client->read_frame(2s);
        ASSERT_TRUE(refusal.is_frame()) << "still waiting for the announced payload: " << to_string(refusal.status);
        EXPECT_EQ(refusal->opcode, opcode::close);
        EXPECT_EQ(refusal->payload.substr(0, 2), std::string("\x03\xf1", 2));  // 1009
        const auto port = client->local_port();
        client->close();
        auto line = closing_line(port, 5s);
        ASSERT_TRUE(line);
        const auto label = label_of(port);
        const auto expected =
            in_relay ? fmt::format("[{0}] connection ended: [{0}] ws read: {1}", label, MESSAGE_TOO_BIG)
                     : fmt::format("[{}] connection ended: ws read during handshake: {}", label, MESSAGE_TOO_BIG);
        EXPECT_EQ(line->substr(line->find("] [") + 2), expected);
    }
}

// A client decides how long its message is; the bridge holds only what the
// protocol can use of it: the first 4,098 bytes of a datagram message, or the
// handshake reader's state. Each client streams 24 MiB in 1 MiB frames and
// never sends the last one (at 60 MiB each the growth is the same). One more client then finishes its message, which
// ends as a short message of its kind would: a handshake whose unknown field
// is 24 MiB long is routed, a 24 MiB datagram message is too long.
TEST_F(FaultTest, UnfinishedHugeMessagesHoldNoMemory) {
    constexpr int CLIENTS = 8;
    constexpr std::size_t FRAME = 1u << 20;
    // A sanitizer build runs the bridge several times slower and adds shadow
    // memory for what it touches: a shorter message and a looser bound keep
    // the test short and its point (holding the messages would cost 64 MiB).
    const bool sanitized = std::getenv("WSBRIDGE_CHILD_REPORTS") != nullptr;
    const int FRAMES = sanitized ? 8 : 24;
    const long MAX_GROWTH_KIB = (sanitized ? 8 : 2) * 1024;  // 192 MiB arrive in all, 64 MiB when sanitized
    UdpPeer login, world;
    const std::string filler(FRAME, 'a');
    const std::string handshake_start =
        fmt::format(R"({{"v":1,"host":"127.0.0.1","login_port":{},"world_port":{},"padding":")", login.port(),
                    world.port());
    const std::string handshake_end = R"("})";
    // Frame i of the message: the handshake's start and end replace filler at its edges.
    auto piece = [&](bool handshake, int i) {
        if (!handshake) return filler;
        if (i == 0) return handshake_start + filler.substr(handshake_start.size());
        if (i == FRAMES - 1) return filler.substr(handshake_end.size()) + handshake_end;
        return filler;
    };
    auto stream_message = [&](RawWsClient& client, bool handshake, bool finish) {
        const std::uint8_t kind = handshake ? opcode::text : opcode::binary;
        for (int i = 0; i < FRAMES; ++i) {
            const bool last = i == FRAMES - 1;
            if (last && !finish) return true;
            if (!client.send(FrameSpec(i == 0 ? kind : opcode::continuation, last), piece(handshake, i), 10s))
                return false;
        }
        return true;
    };

    for (bool handshake : {true, false}) {
        SCOPED_TRACE(handshake ? "the handshake" : "in the relay");
        const long before = sample_process(pid()).rss_kib;
        ASSERT_GT(before, 0);
        std::vector<std::unique_ptr<RawWsClient>> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            auto client = upgraded_raw_client(!handshake, login.port(), world.port());
            ASSERT_TRUE(client);
            ASSERT_TRUE(stream_message(*client, handshake, false));
            clients.push_back(std::move(client));
        }
        expect_unaffected("while huge messages are unfinished");
        const long after = sample_process(pid()).rss_kib;
        EXPECT_LT(after - before, MAX_GROWTH_KIB) << "RSS went from " << before << " KiB to " << after << " KiB";

        auto finishing = upgraded_raw_client(!handshake, login.port(), world.port());
        ASSERT_TRUE(finishing);
        ASSERT_TRUE(stream_message(*finishing, handshake, true));
        if (handshake) {
            auto reply = finishing->read_frame();
            ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
            EXPECT_EQ(reply->payload, ok_reply("127.0.0.1", login.port(), world.port()));
        } else {
            auto line = closing_line(finishing->local_port());
            ASSERT_TRUE(line);
            EXPECT_EQ(line->substr(line->find("] [") + 2),
                      fmt::format("[{0}] connection ended: [{0}] decode ws frame: ws frame payload {1} bytes exceeds "
                                  "MAX_PACKET_BYTES=4096",
                                  label_of(finishing->local_port()), FRAMES * FRAME - 2));
        }
    }
}

// Frames may be up to 16 MiB, so a header may announce 15 MiB; what counts
// is that memory follows what arrives, not what is announced.
TEST_F(FaultTest, AnnouncedHugeFramesCostOnlyWhatArrives) {
    constexpr std::uint64_t ANNOUNCED = 15u << 20;
    constexpr std::size_t SENT = 2u << 20;
    constexpr int CLIENTS = 4;
    constexpr long MAX_GROWTH_KIB = 48 * 1024;  // 4 x 15 MiB announced would exceed it
    UdpPeer login, world;
    for (bool in_relay : {false, true}) {
        SCOPED_TRACE(in_relay ? "in the relay" : "before the handshake");
        const long before = sample_process(pid()).rss_kib;
        ASSERT_GT(before, 0);
        std::vector<std::unique_ptr<RawWsClient>> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            auto client = upgraded_raw_client(in_relay, login.port(), world.port());
            ASSERT_TRUE(client);
            const FrameSpec spec(in_relay ? opcode::binary : opcode::text, true, true, ANNOUNCED);
            // The header announces 15 MiB; only the first 2 MiB of the payload
            // follow. A handshake that is still valid JSON so far: the reader
            // would refuse anything else at once.
            const std::string start = in_relay ? "" : R"({"v":1,"padding":")";
            ASSERT_TRUE(client->write(client_frame(spec, start + std::string(SENT - start.size(), 'a'))));
            clients.push_back(std::move(client));
        }
        expect_unaffected("while huge frames are half sent");
        long peak = 0;
        for (int i = 0; i < 10; ++i, std::this_thread::sleep_for(50ms)) peak = std::max(peak, sample_process(pid()).rss_kib);
        EXPECT_LT(peak - before, MAX_GROWTH_KIB) << "RSS went from " << before << " KiB to " << peak << " KiB";
        for (auto& client : clients) {
            auto port = client->local_port();
            client->reset();
            EXPECT_TRUE(closing_line(port));
        }
        expect_unaffected("after the huge frames were abandoned");
    }
}

// A client that stops reading while its server floods: the bridge holds one
// datagram in flight and leaves the rest to the kernel, which drops them.
TEST_F(FaultTest, SlowReaderUnderADatagramFloodKeepsMemoryBounded) {
    constexpr long MAX_GROWTH_KIB = 64 * 1024;
    constexpr int MAX_DATAGRAMS = 100'000;  // 400 MiB if the bridge kept them all
    UdpPeer flood_server, world;
    auto slow = routed_raw_client(flood_server.port(), world.port(), 4096);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(slow->send({}, frame_bytes(flood_server.port(), "hello")));
    auto first = flood_server.receive();
    ASSERT_TRUE(first);
    const auto bridge_udp = first->from_port;

    const long before = sample_process(pid()).rss_kib;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<long> peak{before};
    std::thread flood([&] {
        const std::string datagram(4096, 'f');
        const auto deadline = Clock::now() + 3s;
        for (int i = 0; i < MAX_DATAGRAMS && !stop && Clock::now() < deadline; ++i) {
            if (flood_server.send_to("127.0.0.1", bridge_udp, datagram)) ++sent;
            if (i % 1000 == 0) peak = std::max(peak.load(), sample_process(pid()).rss_kib);
        }
    });
    expect_unaffected("during the flood");
    flood.join();
    stop = true;
    const long after = sample_process(pid()).rss_kib;
    peak = std::max(peak.load(), after);
    EXPECT_GT(sent.load(), 1000);
    EXPECT_LT(peak - before, MAX_GROWTH_KIB)
        << "RSS went from " << before << " KiB to a peak of " << peak << " KiB after " << sent << " datagrams";

    const auto port = slow->local_port();
    slow->reset();
    auto line = closing_line(port);
    ASSERT_TRUE(line) << bridge_.process->err();
    EXPECT_NE(line->find("connection ended: "), std::string::npos) << *line;
}

// ---------------------------------------------------------------------------
// Connection counts and descriptors

TEST_F(FaultTest, HundredsOfSilentClientsDoNotStopNewOnes) {
    constexpr int SILENT = 300;
    std::vector<std::unique_ptr<RawWsClient>> silent;
    for (int i = 0; i < SILENT; ++i) {
        auto client = RawWsClient::connect(bridge_.port);
        ASSERT_TRUE(client) << i;
        // Half stop before the upgrade, half after it, before the handshake.
        if (i % 2 == 1) {
            ASSERT_TRUE(client->upgrade()) << i;
        }
        silent.push_back(std::move(client));
    }
    expect_unaffected("with the silent clients connected");
    auto newcomer = routed_client();
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(round_trip(*newcomer, "newcomer"));
    const auto last_port = silent.back()->local_port();
    silent.clear();
    EXPECT_TRUE(closing_line(last_port));
    EXPECT_TRUE(round_trip(*newcomer, "newcomer after the silent clients left"));
}

// With a low descriptor limit the accept loop meets EMFILE: it warns, keeps
// trying, leaves established connections alone, and accepts again by itself
// once descriptors are free.
TEST_F(FaultTest, RunningOutOfDescriptorsRecoversByItself) {
    constexpr int LIMIT = 64;
    const std::string warning = "accept failed: Too many open files (os error 24)";
    start(LIMIT);
    const auto in_use = sample_process(pid()).descriptors;
    ASSERT_GT(in_use, 0u);
    ASSERT_LT(in_use, static_cast<std::size_t>(LIMIT) - 8) << "too little room to test";

    // More than the bridge can take: the rest wait in the listen backlog.
    const std::size_t wanted = LIMIT - in_use + 4;
    std::vector<std::unique_ptr<RawWsClient>> hogs;
    for (std::size_t i = 0; i < wanted; ++i) {
        auto client = RawWsClient::connect(bridge_.port);
        ASSERT_TRUE(client) << i;
        hogs.push_back(std::move(client));
    }
    // The loop retries at once, so the warnings come fast; keep this window
    // short, and poll the captured text rather than re-scanning it line by line.
    const auto deadline = Clock::now() + 10s;
    while (bridge_.process->err().find(warning) == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(bridge_.process->err().find(warning), std::string::npos) << "accept never failed";
    EXPECT_TRUE(round_trip(*healthy_, "while accept fails"));

    hogs.resize(hogs.size() / 2);  // the others close
    auto newcomer = routed_client();
    ASSERT_TRUE(newcomer) << "accepting did not resume";
    EXPECT_TRUE(round_trip(*newcomer, "after descriptors were freed"));

    // Accepting has settled: no more warnings.
    const auto warnings = count_occurrences(bridge_.process->err(), warning);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_occurrences(bridge_.process->err(), warning), warnings) << "accept keeps failing";
    hogs.clear();
}

// ---------------------------------------------------------------------------
// Lookups

// A page can name hosts whose DNS servers answer slowly. Those lookups must not
// hold up anyone else's: with eight slow ones pending (ten seconds each, more
// than there are workers), a handshake naming localhost is answered at once.
// "At once" is a few seconds at most on a loaded machine under a sanitizer;
// one that waited behind a slow lookup would wait several times that.
// The bridge with the slow-lookup stand-in preloaded; `env` adds to its
// environment (WSBRIDGE_SLOW_LOOKUP_SECONDS, QUILLMERE_LOG).
Bridge start_with_slow_lookups(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The stand-in is not instrumented, so it comes before the sanitizer runtime.
    std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan_options += (asan_options.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    env["LD_PRELOAD"] = WSBRIDGE_SLOW_LOOKUP;
    env["ASAN_OPTIONS"] = asan_options;
    return Bridge::start(std::move(args), std::move(env));
}

// `count` upgraded clients whose handshakes name slow hosts, sent.
std::vector<std::unique_ptr<RawWsClient>> slow_handshakes(const Bridge& bridge, int count) {
    std::vector<std::unique_ptr<RawWsClient>> slow;
    for (int i = 0; i < count; ++i) {
        auto client = RawWsClient::connect(bridge.port);
        EXPECT_TRUE(client && client->upgrade());
        if (!client) break;
        EXPECT_TRUE(client->send(FrameSpec(opcode::text), hello(fmt::format("slow-{}.example", i), 9000)));
        slow.push_back(std::move(client));
    }
    return slow;
}

// Waits until the bridge has read everything its clients sent: every
// established connection to `port` (/proc/net/tcp, IPv4) has an empty receive
// queue, and there are at least `connections` of them. A handshake read is a
// lookup queued, however long a loaded machine takes to get there.
bool all_read(std::uint16_t port, std::size_t connections, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the header
        std::size_t established = 0, unread = 0;
        while (std::getline(table, line)) {
            unsigned local_port = 0, state = 0;
            unsigned long queued_out = 0, queued_in = 0;
            if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %lx:%lx", &local_port, &state, &queued_out,
                            &queued_in) != 4 ||
                local_port != port || state != 1)
                continue;
            ++established;
            if (queued_in != 0) ++unread;
        }
        if (established >= connections && unread == 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// `per_source` upgraded clients from each of `sources`, taking turns, whose
// handshakes name slow hosts, sent and read by the bridge.
std::vector<std::unique_ptr<RawWsClient>> slow_handshakes_from(const Bridge& bridge,
                                                                const std::vector<std::string>& sources,
                                                                int per_source) {
    std::vector<std::unique_ptr<RawWsClient>> slow;
    for (int i = 0; i < per_source; ++i) {
        for (const auto& source : sources) {
            auto client = RawWsClient::connect_from(source, bridge.port);
            if (!client || !client->upgrade() ||
                !client->send(FrameSpec(opcode::text), hello(fmt::format("slow-{}.example", slow.size()), 9000))) {
                ADD_FAILURE() << "slow client " << slow.size() << " from " << source;
                return slow;
            }
            slow.push_back(std::move(client));
        }
    }
    EXPECT_TRUE(all_read(bridge.port, slow.size(), 60s)) << "the bridge did not read every slow handshake";
    std::this_thread::sleep_for(200ms);  // from the read to the queue
    return slow;
}

// How long a handshake naming localhost from `source` waits for its answer;
// fails the test when the answer is not the routed reply within `limit`.
Clock::duration localhost_wait(const Bridge& bridge, const std::string& source, std::chrono::milliseconds limit) {
    UdpPeer login, world;
    auto client = RawWsClient::connect_from(source, bridge.port);
    EXPECT_TRUE(client && client->upgrade());
    if (!client) return Clock::duration::max();
    const auto started = Clock::now();
    EXPECT_TRUE(client->send(FrameSpec(opcode::text), hello("localhost", login.port(), world.port())));
    auto reply = client->read_frame(limit);
    const auto waited = Clock::now() - started;
    EXPECT_TRUE(reply.is_frame()) << to_string(reply.status) << " after "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    if (reply.is_frame()) {
        EXPECT_EQ(reply->payload, ok_reply("127.0.0.1", login.port(), world.port()));
    }
    fmt::print("the localhost handshake from {} was {} {} ms\n", source,
               reply.is_frame() ? "answered in" : "not answered within",
               std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    return waited;
}

// The threads a process runs, from /proc.
std::size_t thread_count(int pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    return 0;
}

TEST(SlowLookups, DoNotHoldUpOtherHandshakes) {
    auto bridge = start_with_slow_lookups({"--handshake-timeout", "30"}, {{"WSBRIDGE_SLOW_LOOKUP_SECONDS", "10"}});
    ASSERT_NE(bridge.port, 0) << bridge.process->err();

    constexpr int SLOW = 8;
    auto slow = slow_handshakes(bridge, SLOW);
    ASSERT_EQ(slow.size(), static_cast<std::size_t>(SLOW));
    // Every slow handshake has reached its lookup (it has no fewer threads).
    const auto deadline = Clock::now() + 20s;
    while (count_occurrences(bridge.process->err(), "slow lookup started: ") < SLOW && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(count_occurrences(bridge.process->err(), "slow lookup started: "), static_cast<std::size_t>(SLOW));

    UdpPeer login, world;
    auto client = RawWsClient::connect(bridge.port);
    ASSERT_TRUE(client && client->upgrade());
    const auto started = Clock::now();
    ASSERT_TRUE(client->send(FrameSpec(opcode::text), hello("localhost", login.port(), world.port())));
    auto reply = client->read_frame(20s);
    const auto waited = Clock::now() - started;
    ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
    EXPECT_EQ(reply->payload, ok_reply("127.0.0.1", login.port(), world.port()));
    EXPECT_LT(waited, 3s) << "the localhost handshake waited behind the slow lookups";

    for (auto& s : slow) {  // and the slow ones end as a failed lookup does
        auto failure = s->read_frame(20s);
        ASSERT_TRUE(failure.is_frame()) << to_string(failure.status);
        EXPECT_NE(failure->payload.find("resolve host slow-"), std::string::npos) << failure->payload;
    }
}

// One client address naming a thousand hosts whose lookups take twenty
// seconds each gets its own share of the lookup threads; another client's handshake
// naming localhost does not queue behind them, and the threads stay few.
TEST(SlowLookups, AThousandFromOneAddressDoNotDelayAnother) {
    auto bridge = start_with_slow_lookups({"--handshake-timeout", "60"},
                                          {{"WSBRIDGE_SLOW_LOOKUP_SECONDS", "20"}});
    ASSERT_NE(bridge.port, 0) << bridge.process->err();
    auto slow = slow_handshakes_from(bridge, {"127.0.0.2"}, 1000);
    ASSERT_EQ(slow.size(), 1000u);

    EXPECT_LT(localhost_wait(bridge, "127.0.0.3", 30s), 5s) << "waited behind another client's slow lookups";
    // The lookup threads (64), the workers and a few more, however many wait.
    EXPECT_LT(thread_count(bridge.process->pid()), 64u + std::thread::hardware_concurrency() + 16u);
}

// Thirty-two addresses with a hundred slow lookups each (twenty seconds): a
// thirty-third is still answered at once.
TEST(SlowLookups, AHundredEachFromThirtyTwoAddressesDoNotDelayAnother) {
    auto bridge = start_with_slow_lookups({"--handshake-timeout", "60"},
                                          {{"WSBRIDGE_SLOW_LOOKUP_SECONDS", "20"}});
    ASSERT_NE(bridge.port, 0) << bridge.process->err();
    std::vector<std::string> sources;
    for (int i = 2; i < 2 + 32; ++i) sources.push_back(fmt::format("127.0.0.{}", i));
    auto slow = slow_handshakes_from(bridge, sources, 100);
    ASSERT_EQ(slow.size(), 3200u);

    EXPECT_LT(localhost_wait(bridge, "127.0.0.100", 30s), 5s) << "waited behind other clients' slow lookups";
}

// With a warning budget, a second of failing accepts writes a handful of lines
// and one summary of the rest, instead of one line per attempt.
TEST_F(FaultTest, AcceptFailuresWithinTheWarningBudgetAreSummarised) {
    constexpr int LIMIT = 64;
    const std::string warning = "accept failed: Too many open files (os error 24)";
    start(LIMIT, {"--max-warnings-per-second", "3"});
    const auto began = Clock::now();
    const std::size_t wanted = LIMIT - sample_process(pid()).descriptors + 4;
    std::vector<std::unique_ptr<RawWsClient>> hogs;
    for (std::size_t i = 0; i < wanted; ++i) {
        auto client = RawWsClient::connect(bridge_.port);
        ASSERT_TRUE(client) << i;
        hogs.push_back(std::move(client));
    }
    ASSERT_TRUE(bridge_.process->wait_for_err_line(warning)) << "accept never failed";
    std::this_thread::sleep_for(1500ms);  // thousands of failed attempts
    hogs.resize(hogs.size() / 2);
    auto newcomer = routed_client();  // the first accept after the storm writes the summary
    ASSERT_TRUE(newcomer) << "accepting did not resume";

    auto summary = bridge_.process->wait_for_err_line("[listener] suppressed ", 20s);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->ends_with(" similar warnings")) << *summary;
    // One window of three a second, over about two seconds: more on a loaded
    // machine, where each second the storm spans is a window more.
    const auto windows = 2 + static_cast<std::size_t>(std::chrono::duration<double>(Clock::now() - began).count());
    EXPECT_LE(count_occurrences(bridge_.process->err(), warning), 3 * windows) << "over " << windows << " windows";
    hogs.clear();
}

// A lookup abandoned at the handshake timeout holds nothing afterwards: those
// still queued never run, and once the running ones end nothing is left
// running or waiting. One address's slow lookups on a quiet bridge: only its
// share (sixteen) start. Those running cannot be stopped, and until they end
// they still count against their address, so that its clients cannot escape
// their share by letting their handshakes time out.
TEST(SlowLookups, AbandonedAtTheHandshakeTimeoutNeverRunIfStillQueued) {
    constexpr int SHARE = 16, SLOW = SHARE + 24;
    auto bridge = start_with_slow_lookups({"--handshake-timeout", "1"},
                                          {{"QUILLMERE_LOG", "debug"}, {"WSBRIDGE_SLOW_LOOKUP_SECONDS", "6"}});
    ASSERT_NE(bridge.port, 0) << bridge.process->err();

    const auto timed_out = [](std::vector<std::unique_ptr<RawWsClient>>& clients) {
        for (auto& c : clients) {
            auto failure = c->read_frame(20s);
            ASSERT_TRUE(failure.is_frame()) << to_string(failure.status);
            EXPECT_EQ(failure->payload, failure_reply("handshake timed out after 1s"));
        }
    };
    auto slow = slow_handshakes(bridge, SLOW);
    ASSERT_EQ(slow.size(), static_cast<std::size_t>(SLOW));
    timed_out(slow);
    // The abandoned lookups still run: more from the same address wait, and
    // time out without starting.
    auto more = slow_handshakes(bridge, 8);
    timed_out(more);
    EXPECT_EQ(count_occurrences(bridge.process->err(), "slow lookup started: "), static_cast<std::size_t>(SHARE));

    // The running lookups end six seconds after they started; a queued one
    // that was not dropped would start then.
    ASSERT_TRUE(bridge.process->wait_for_err_line("[lookups] 0 running, 0 waiting", 30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_occurrences(bridge.process->err(), "slow lookup started: "), static_cast<std::size_t>(SHARE));
    std::string last_count;
    for (const auto& line : bridge.process->err_lines())
        if (auto at = line.find("[lookups] "); at != std::string::npos) last_count = line.substr(at);
    EXPECT_EQ(last_count, "[lookups] 0 running, 0 waiting");

    UdpPeer login, world;
    auto client = RawWsClient::connect(bridge.port);
    ASSERT_TRUE(client && client->upgrade());
    ASSERT_TRUE(client->send(FrameSpec(opcode::text), hello("localhost", login.port(), world.port())));
    auto reply = client->read_frame(5s);
    ASSERT_TRUE(reply.is_frame()) << to_string(reply.status);
    EXPECT_EQ(reply->payload, ok_reply("127.0.0.1", login.port(), world.port()));
}

}  // namespace
}  // namespace wsbridge::testing
