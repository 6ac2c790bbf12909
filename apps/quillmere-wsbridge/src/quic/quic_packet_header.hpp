#pragma once

#include "base/error.hpp"
#include "quic/quic_types.hpp"

#include <cstdint>
#include <span>
#include <vector>

// Reading just enough of a datagram's first QUIC packet to route it, before
// any connection state is involved.
namespace wsbridge {

enum class QuicPacketKind : std::uint8_t {
    initial,                     // long header, Initial of a supported version: may start a connection
    long_header,                 // another long-header packet of a supported version (0-RTT, Handshake, Retry)
    short_header,                // 1-RTT: its destination ID is one of ours, QUIC_SERVER_CID_LENGTH bytes
    needs_version_negotiation,   // long header of a version this server does not speak
};

struct QuicPacketHeader {
    QuicPacketKind kind = QuicPacketKind::short_header;
    std::uint32_t version = 0;        // 0 for short headers
    QuicConnectionId destination;     // empty when a foreign version's ID is longer than 20 bytes
};

// Fails when the datagram is not a QUIC packet at all (empty, an ID cut
// short, a v1 ID longer than 20 bytes). The fixed bit is not checked: peers
// may grease it (RFC 9287).
Result<QuicPacketHeader> read_packet_header(std::span<const std::uint8_t> datagram);

// The Version Negotiation packet answering a datagram read as
// needs_version_negotiation, naming QUIC v1. Empty when it must go
// unanswered: shorter than a client's first datagram has to be (1,200
// bytes), so the reply never amplifies a forged source.
std::vector<std::uint8_t> version_negotiation_reply(std::span<const std::uint8_t> datagram);

}  // namespace wsbridge
