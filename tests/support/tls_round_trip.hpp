#pragma once

// One datagram each way through a wss:// client, checked exactly: shared by
// the TLS tests of both tiers.

#include "support/fixture.hpp"
#include "support/tls_support.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wsbridge::testing {

// One datagram out to `server` and one back, both exact.
inline void expect_round_trip(TlsWsClient& client, UdpPeer& server, const std::string& payload) {
    ASSERT_TRUE(client.send_frame(server.port(), payload));
    auto out = server.receive();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data, payload);
    ASSERT_TRUE(server.send_to(out->from_ip, out->from_port, "back:" + payload));
    auto back = client.read();
    ASSERT_TRUE(back.is_binary()) << back.error;
    EXPECT_EQ(back.data, frame_bytes(server.port(), "back:" + payload));
}

}  // namespace wsbridge::testing
