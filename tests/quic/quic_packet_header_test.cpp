/*
 * Checks how read_packet_header classifies the first bytes of a datagram and what
 * version_negotiation_reply answers. The long_header helper builds most inputs byte by byte, so
 * each case controls the first byte, version, IDs and total size. Error cases use hand-written
 * fragments, and the reply is checked at fixed offsets that follow from the lengths of the two
 * client IDs.
 */
#include "quic/quic_packet_header.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wsbridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A long-header packet: first byte, version, both IDs, padding to size.
Bytes long_header(std::uint8_t first, std::uint32_t version, const Bytes& destination, const Bytes& source,
                  std::size_t size) {
    // The version goes out highest byte first: 0x1a2a3a4a becomes 1a 2a 3a 4a at offsets 1 to 4.
    Bytes packet{first, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                 static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
    packet.push_back(static_cast<std::uint8_t>(destination.size()));
    packet.insert(packet.end(), destination.begin(), destination.end());
    packet.push_back(static_cast<std::uint8_t>(source.size()));
    packet.insert(packet.end(), source.begin(), source.end());
    // Initial: token length 0 and a length that covers the rest.
    packet.push_back(0x00);
    // In QUIC's variable-length encoding the top bits 01 mark a two-byte number, so 0x44 0x00
    // reads as 0x400, or 1024, whatever size is passed.
    packet.push_back(0x44);
    packet.push_back(0x00);
    packet.resize(size, 0);
    return packet;
}

// The two IDs differ in length and content, so a mix-up of destination and source cannot pass.
const Bytes CLIENT_DESTINATION = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes CLIENT_SOURCE = {9, 9, 9};

TEST(QuicPacketHeader, ReadsTheKindVersionAndDestinationId) {
    // 0x41 has the top bit clear, which marks a short header. Such a header carries no ID length,
    // so the reader must take QUIC_SERVER_CID_LENGTH bytes after the first one, all 0xaa here.
    Bytes short_packet(40, 0xaa);
    short_packet[0] = 0x41;
    struct Case {
        const char* name;
        Bytes datagram;
        QuicPacketKind kind;
        std::uint32_t version;
        Bytes destination;
    };
    // In version 1 the first byte 0xc0 means a long header of type 0, Initial, and 0xe0 one of
    // type 2, Handshake. A short header has no version field, and 0 is expected for it.
    const std::vector<Case> cases = {
        {"v1 Initial", long_header(0xc0, 1, CLIENT_DESTINATION, CLIENT_SOURCE, 1200), QuicPacketKind::initial, 1,
         CLIENT_DESTINATION},
        {"v1 Handshake", long_header(0xe0, 1, CLIENT_DESTINATION, {}, 100), QuicPacketKind::long_header, 1,
         CLIENT_DESTINATION},
        {"short header", short_packet, QuicPacketKind::short_header, 0, Bytes(QUIC_SERVER_CID_LENGTH, 0xaa)},
        {"unknown version", long_header(0xc0, 0x1a2a3a4a, CLIENT_DESTINATION, CLIENT_SOURCE, 1200),
         QuicPacketKind::needs_version_negotiation, 0x1a2a3a4a, CLIENT_DESTINATION},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto header = read_packet_header(test.datagram);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->kind, test.kind);
        EXPECT_EQ(header->version, test.version);
        EXPECT_EQ(header->destination, QuicConnectionId(test.destination));
    }
}

TEST(QuicPacketHeader, WhatIsNoQuicPacketIsAnError) {
    const std::vector<Bytes> cases = {
        {},
        {0x40},                        // a short header without its ID
        {0xc0, 0, 0, 0, 1, 20},        // a long header cut inside the ID
        {0xc0, 0, 0, 0, 1, 21, 1, 2},  // a destination ID above 20 bytes in QUIC v1
    };
    // The sizes 0, 1, 6 and 8 are all different, so the printed size tells which case failed.
    for (const auto& datagram : cases) {
        EXPECT_FALSE(read_packet_header(datagram)) << "size " << datagram.size();
    }
}

TEST(QuicPacketHeader, AnUnknownVersionIsAnsweredWithVersionNegotiationNamingV1) {
    const auto datagram = long_header(0xc0, 0x1a2a3a4a, CLIENT_DESTINATION, CLIENT_SOURCE, 1200);
    const auto reply = version_negotiation_reply(datagram);
    ASSERT_FALSE(reply.empty());
    // Only the top bit is checked, because QUIC gives the other seven no meaning in a Version
    // Negotiation packet.
    EXPECT_NE(reply[0] & 0x80, 0);
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 5), (Bytes{0, 0, 0, 0}));  // version 0
    // Destination: the client's source; source: the client's destination.
    EXPECT_EQ(reply[5], CLIENT_SOURCE.size());
    // The 3-byte source fills offsets 6 to 8, which puts the next length at 9, the 8-byte
    // destination at 10 to 17 and the version list at 18.
    EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 9), CLIENT_SOURCE);
    EXPECT_EQ(reply[9], CLIENT_DESTINATION.size());
    EXPECT_EQ(Bytes(reply.begin() + 10, reply.begin() + 18), CLIENT_DESTINATION);
    const Bytes versions(reply.begin() + 18, reply.end());
    bool names_v1 = false;
    // Walks whole 4-byte entries, so v1 may stand anywhere in the list and other versions may be
    // offered beside it.
    for (std::size_t i = 0; i + 4 <= versions.size(); i += 4) {
        names_v1 |= Bytes(versions.begin() + i, versions.begin() + i + 4) == Bytes{0, 0, 0, 1};
    }
    EXPECT_TRUE(names_v1);
}

TEST(QuicPacketHeader, VersionNegotiationIsNotSentForShortDatagramsOrKnownVersions) {
    // One byte below the 1200 that gets an answer in the test above; the other two calls vary the
    // version and the presence of any data.
    EXPECT_TRUE(version_negotiation_reply(long_header(0xc0, 0x1a2a3a4a, CLIENT_DESTINATION, CLIENT_SOURCE, 1199)).empty());
    EXPECT_TRUE(version_negotiation_reply(long_header(0xc0, 1, CLIENT_DESTINATION, CLIENT_SOURCE, 1200)).empty());
    EXPECT_TRUE(version_negotiation_reply(Bytes{}).empty());
}

}  // namespace
}  // namespace wsbridge
