/*
 * Classifies a datagram by its first QUIC packet without any connection state, and builds the
 * stateless reply for versions the library does not support. Both entry points rely on the same
 * library decode, whose version negotiation result is an outcome to act on rather than an error.
 */
#include "quic/quic_packet_header.hpp"

#include <ngtcp2/ngtcp2.h>

#include <gnutls/crypto.h>

namespace wsbridge {
namespace {

constexpr std::uint8_t LONG_HEADER_BIT = 0x80;
constexpr std::uint8_t LONG_PACKET_TYPE_MASK = 0x30;
constexpr std::uint8_t LONG_PACKET_TYPE_INITIAL = 0x00;

// v1 and v2 number their long packet types differently: ask the library.
bool is_initial(std::span<const std::uint8_t> datagram) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_pkt_decode_hd_long(&header, datagram.data(), datagram.size()) < 0) {
        // The full header did not decode, so the type bits decide: 0xc3 & 0x30 is 0x00, an
        // Initial, while 0xe3 & 0x30 is 0x20, which is not. Reading datagram[0] needs a non-empty
        // datagram, which the caller has ensured.
        return (datagram[0] & LONG_PACKET_TYPE_MASK) == LONG_PACKET_TYPE_INITIAL;
    }
    return header.type == NGTCP2_PKT_INITIAL;
}

}  // namespace

Result<QuicPacketHeader> read_packet_header(std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) return ErrorChain("not a QUIC packet: empty datagram");  // the library asserts on it
    ngtcp2_version_cid ids{};
    // Short headers carry no ID length, so the decoder must be told how long ours are.
    const int rc = ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(), QUIC_SERVER_CID_LENGTH);
    if (rc != 0 && rc != NGTCP2_ERR_VERSION_NEGOTIATION) return ErrorChain("not a QUIC packet");
    QuicPacketHeader header;
    header.version = ids.version;
    if (ids.dcidlen <= QUIC_MAX_CID_LENGTH) header.destination = QuicConnectionId({ids.dcid, ids.dcidlen});
    if (rc == NGTCP2_ERR_VERSION_NEGOTIATION) {
        header.kind = QuicPacketKind::needs_version_negotiation;
    } else if ((datagram[0] & LONG_HEADER_BIT) == 0) {
        header.kind = QuicPacketKind::short_header;
    } else {
        header.kind = is_initial(datagram) ? QuicPacketKind::initial : QuicPacketKind::long_header;
    }
    return header;
}

std::vector<std::uint8_t> version_negotiation_reply(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < QUIC_MAX_UDP_PAYLOAD) return {};
    ngtcp2_version_cid ids{};
    if (ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(), QUIC_SERVER_CID_LENGTH) !=
        NGTCP2_ERR_VERSION_NEGOTIATION) {
        return {};
    }
    std::uint8_t unused_random = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused_random, 1);
    const std::uint32_t supported[] = {NGTCP2_PROTO_VER_V1};
    // Longest reply: header (7) + both IDs (255 each at most) + the versions.
    std::vector<std::uint8_t> reply(7 + 2 * 255 + sizeof supported);
    // The reply swaps the IDs: its destination is the client's source.
    const auto written = ngtcp2_pkt_write_version_negotiation(reply.data(), reply.size(), unused_random, ids.scid,
                                                              ids.scidlen, ids.dcid, ids.dcidlen, supported, 1);
    if (written < 0) return {};
    // The buffer was sized for the worst case, 7 + 510 + 4 = 521 bytes; with two 8-byte IDs only 7
    // + 16 + 4 = 27 remain.
    reply.resize(static_cast<std::size_t>(written));
    return reply;
}

}  // namespace wsbridge
