// Smoke test through the real binary on loopback: one relay both ways and
// the closing line, as the process writes them. The relay's and the
// handshake's behaviour in detail are tested in process (relay_test,
// connection_test); this checks that the binary wires them up.

#include "support/fixture.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace wsbridge::testing {
namespace {

TEST(Bridge, RelaysBothWaysAndWritesTheClosingLine) {
    auto bridge = Bridge::start({}, {{"QUILLMERE_LOG", "debug"}});
    ASSERT_NE(bridge.port, 0) << bridge.process->err();
    UdpPeer login, world;
    auto client = WsClient::connect("127.0.0.1", bridge.port);
    ASSERT_TRUE(client);
    const auto label = label_of(client->local_port());
    EXPECT_EQ(client->handshake(hello("127.0.0.1", login.port(), world.port())).data,
              ok_reply("127.0.0.1", login.port(), world.port()));

    ASSERT_TRUE(client->send_frame(world.port(), "ping from client"));
    auto datagram = world.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "ping from client");
    ASSERT_TRUE(world.send_to("127.0.0.1", datagram->from_port, "pong from server"));
    auto message = client->read();
    ASSERT_TRUE(message.is_binary()) << message.error;
    EXPECT_EQ(message.data, frame_bytes(world.port(), "pong from server"));

    ASSERT_TRUE(client->close());
    // Each line after its timestamp: level, target, label, text.
    const std::string lines[] = {
        fmt::format("INFO  quillmere_wsbridge::bridge] [{}] routing to 127.0.0.1 (127.0.0.1:{} login, :{} world)",
                    label, login.port(), world.port()),
        fmt::format("INFO  quillmere_wsbridge::bridge] [{}] udp socket bound to Some(0.0.0.0:{})", label,
                    datagram->from_port),
        fmt::format("DEBUG quillmere_wsbridge::bridge] [{}] ws→udp half exited: Ok(())", label),
        fmt::format("INFO  quillmere_wsbridge::bridge] [{}] connection closed", label),
    };
    for (const auto& expected : lines) {
        SCOPED_TRACE(expected);
        auto line = bridge.process->wait_for_err_line(expected.substr(expected.find("] [") + 2));
        ASSERT_TRUE(line) << bridge.process->err();
        EXPECT_EQ(line->substr(line->find(' ') + 1), expected);
    }
}

}  // namespace
}  // namespace wsbridge::testing
