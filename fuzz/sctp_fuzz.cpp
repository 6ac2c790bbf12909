// Feeds arbitrary chunks to an open data-channel association, as packets that
// pass SCTP's own checks (the association's ports and verification tag, a
// correct CRC32c), so they reach the chunk parsers; and checks, beyond the
// sanitizers: what comes out is whole messages within the channel's limit,
// and an association that a packet ended refuses to send, as it should.
#include "webrtc/sctp_association.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

namespace {

using wsbridge::SctpAssociation;
using wsbridge::Datagram;
using wsbridge::SctpState;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sctp_fuzz: %s\n", what);
    std::abort();
}

// CRC32c (Castagnoli), reflected, as SCTP's checksum.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0x82F63B78u : 0);
            entries[i] = value;
        }
        return entries;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

struct Pair {
    SctpAssociation browser = must(SctpAssociation::connect(5000, 5000));
    SctpAssociation bridge = must(SctpAssociation::connect(5000, 5000));
    std::array<std::uint8_t, 8> header{};  // ports and verification tag of the browser's packets

    Pair() {
        for (int round = 0; round < 50; ++round) {
            auto from_browser = browser.take_outgoing();
            auto from_bridge = bridge.take_outgoing();
            if (from_browser.empty() && from_bridge.empty()) break;
            for (const auto& packet : from_browser) {
                if (packet.size() >= 8) std::memcpy(header.data(), packet.data(), 8);
                bridge.receive(packet);
            }
            for (const auto& packet : from_bridge) browser.receive(packet);
        }
        if (bridge.state() != SctpState::open) fail("the association did not open");
    }

    static SctpAssociation must(wsbridge::Result<SctpAssociation> association) {
        if (!association) fail("cannot make an association");
        return std::move(*association);
    }
};

std::optional<Pair>& pair() {
    static std::optional<Pair> the_pair;
    if (!the_pair || the_pair->bridge.state() != SctpState::open) {
        the_pair.reset();
        the_pair.emplace();
    }
    return the_pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& current = pair();
    // The first byte picks the shape: a packet as it came, or chunks behind the
    // association's own header with the checksum made right.
    Datagram packet;
    if (size > 0 && data[0] % 4 == 0) {
        packet.assign(data + 1, data + size);
    } else {
        packet.assign(current->header.begin(), current->header.end());
        packet.resize(12, 0);
        if (size > 0) packet.insert(packet.end(), data + 1, data + size);
        const auto checksum = crc32c(packet);
        std::memcpy(packet.data() + 8, &checksum, 4);  // SCTP writes it in little-endian order
    }
    current->bridge.receive(packet);
    for (const auto& message : current->bridge.take_messages())
        if (message.size() > wsbridge::MAX_CHANNEL_MESSAGE_BYTES) fail("a message past the channel's limit");
    for (const auto& out : current->bridge.take_outgoing())
        if (out.size() > wsbridge::SCTP_MAX_PACKET_BYTES) fail("a packet past the path MTU");
    if (current->bridge.state() == SctpState::closed && current->bridge.send(Datagram{1, 2, 3}))
        fail("a closed association sent");
    return 0;
}
