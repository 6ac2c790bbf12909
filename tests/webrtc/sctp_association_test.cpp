/*
 * Joins two associations in memory, with no socket between them, and checks the handshake,
 * delivery, loss, junk input and abort. What one end queues leaves through take_outgoing, goes
 * into the other end's receive and comes out of take_messages; pump does the carrying. A test has
 * to pump before a send can succeed, because send refuses while the handshake is unfinished.
 */
#include "webrtc/sctp_association.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wsbridge {
namespace {

using namespace std::chrono_literals;

Datagram bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

SctpAssociation connect(std::uint16_t local, std::uint16_t remote) {
    auto association = SctpAssociation::connect(local, remote);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
    // helper returns an association.
    EXPECT_TRUE(association) << fmt::format("{:#}", association.error());
    return std::move(*association);
}

// Packets both ways until neither side has any, each dropped when `lose` says so.
template <class Lose>
void pump(SctpAssociation& a, SctpAssociation& b, Lose lose) {
    for (int round = 0; round < 50; ++round) {
        // Both queues are emptied before either side receives, so answers to these packets go out
        // in the next round. The limit of 50 rounds ends the loop if the two ends never stop
        // answering each other.
        auto from_a = a.take_outgoing();
        auto from_b = b.take_outgoing();
        if (from_a.empty() && from_b.empty()) return;
        for (const auto& packet : from_a)
            if (!lose(packet)) b.receive(packet);
        for (const auto& packet : from_b)
            if (!lose(packet)) a.receive(packet);
    }
}
void pump(SctpAssociation& a, SctpAssociation& b) {
    pump(a, b, [](const Datagram&) { return false; });
}

TEST(SctpAssociation, TwoEndsOpenAndCarryMessagesBothWaysByteExact) {
    auto browser = connect(5000, 5000);
    auto bridge = connect(5000, 5000);
    EXPECT_EQ(bridge.state(), SctpState::connecting);
    EXPECT_FALSE(bridge.send(bytes_of("too early")));
    pump(browser, bridge);
    ASSERT_EQ(bridge.state(), SctpState::open);
    ASSERT_EQ(browser.state(), SctpState::open);

    Datagram all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<std::uint8_t>(i));
    // Every byte value, a message too big for one packet, and an empty one, which must still
    // arrive as a message of its own.
    const std::vector<Datagram> messages{bytes_of("\x12\x34hello"), all_bytes, Datagram(4098, 0xab), {}};
    for (const auto& message : messages) ASSERT_TRUE(browser.send(message));
    pump(browser, bridge);
    EXPECT_EQ(bridge.take_messages(), messages);  // the 4,098-byte one in several packets, whole

    ASSERT_TRUE(bridge.send(bytes_of("\x00\x07reply")));
    pump(browser, bridge);
    EXPECT_EQ(browser.take_messages(), std::vector<Datagram>{bytes_of("\x00\x07reply")});
}

TEST(SctpAssociation, PacketsStayUnderThePathMtu) {
    auto browser = connect(5000, 5000);
    auto bridge = connect(5000, 5000);
    pump(browser, bridge);
    ASSERT_TRUE(bridge.send(Datagram(4098, 1)));
    auto packets = bridge.take_outgoing();
    // With three packets, one would have to carry at least 1,366 of the 4,098 bytes.
    ASSERT_GE(packets.size(), 4u);
    for (const auto& packet : packets) EXPECT_LE(packet.size(), SCTP_MAX_PACKET_BYTES);
}

TEST(SctpAssociation, ALostMessageIsNotRetransmittedAndDoesNotHoldBackTheNext) {
    auto browser = connect(5000, 5000);
    auto bridge = connect(5000, 5000);
    pump(browser, bridge);
    ASSERT_TRUE(bridge.send(bytes_of("lost")));
    // Taken and never handed to the browser, which is the loss. A single packet means the whole
    // message went with it.
    auto lost = bridge.take_outgoing();
    ASSERT_EQ(lost.size(), 1u);  // dropped on the way
    ASSERT_TRUE(bridge.send(bytes_of("next")));
    pump(browser, bridge);
    EXPECT_EQ(browser.take_messages(), std::vector<Datagram>{bytes_of("next")});

    handle_sctp_timers(3s);  // past any retransmission timeout
    pump(browser, bridge);
    EXPECT_TRUE(browser.take_messages().empty()) << "a message with no retransmissions stays lost";
}

TEST(SctpAssociation, GarbageEndsNothing) {
    auto browser = connect(5000, 5000);
    auto bridge = connect(5000, 5000);
    pump(browser, bridge);
    // Nothing at all, less than SCTP's 12-byte common header, a header of zeros with no chunks,
    // and a long run of 0xff.
    for (const auto& junk : {Datagram{}, Datagram{1, 2, 3}, Datagram(12, 0), Datagram(1200, 0xff)})
        bridge.receive(junk);
    EXPECT_EQ(bridge.state(), SctpState::open);
    ASSERT_TRUE(browser.send(bytes_of("still")));
    pump(browser, bridge);
    EXPECT_EQ(bridge.take_messages(), std::vector<Datagram>{bytes_of("still")});
}

TEST(SctpAssociation, AnAbortFromThePeerClosesTheAssociation) {
    auto browser = connect(5000, 5000);
    auto bridge = connect(5000, 5000);
    pump(browser, bridge);
    ASSERT_EQ(bridge.state(), SctpState::open);
    browser.abort();
    // The caller's end closes at once; the peer learns of it from the packet that the next pump
    // carries.
    EXPECT_EQ(browser.state(), SctpState::closed);
    EXPECT_FALSE(browser.send(bytes_of("after")));
    pump(browser, bridge);
    EXPECT_EQ(bridge.state(), SctpState::closed);
    EXPECT_FALSE(bridge.send(bytes_of("after")));
}

}  // namespace
}  // namespace wsbridge
