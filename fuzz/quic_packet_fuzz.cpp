// Reads arbitrary datagrams as the QUIC port does before any connection
// exists (the routing header, version negotiation), then as a client's
// first datagram to a new server connection, which reads it, answers and
// runs its timers. Beyond the sanitizers it checks: a routed destination
// ID fits the QUIC limit, a Version Negotiation reply is a long header of
// version 0 and only answers a full-sized datagram, and a connection made
// never writes a packet above the path's payload size.
#include "quic/quic_connection.hpp"
#include "quic/quic_packet_header.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

using namespace wsbridge;

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "quic_packet_fuzz: %s (datagram of %zu bytes)\n", what, size);
    std::abort();
}

class IgnoringListener : public QuicConnectionListener {
public:
    void on_stream_data(std::int64_t, std::span<const std::uint8_t>, bool) override {}
    void on_datagram(std::span<const std::uint8_t>) override {}
    void on_closed(const QuicCloseReason&) override { ++closes; }
    int closes = 0;
};

const std::shared_ptr<QuicServerContext>& context() {
    static const auto made = [] {
        auto identity = QuicIdentity::generate();
        if (!identity) fail("no identity", 0);
        auto server = QuicServerContext::create(*identity);
        if (!server) fail("no context", 0);
        return *server;
    }();
    return made;
}

QuicAddress address(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(ip);
    return QuicAddress::from(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

void check_routing(std::span<const std::uint8_t> datagram) {
    const auto header = read_packet_header(datagram);
    const auto reply = version_negotiation_reply(datagram);
    if (!reply.empty()) {
        if (!header || header->kind != QuicPacketKind::needs_version_negotiation) fail("answered a known version", datagram.size());
        if (datagram.size() < QUIC_MAX_UDP_PAYLOAD) fail("answered a short datagram", datagram.size());
        if (reply.size() < 7 || (reply[0] & 0x80) == 0 || reply[1] | reply[2] | reply[3] | reply[4]) {
            fail("a Version Negotiation reply that is not one", datagram.size());
        }
    }
    if (header && header->destination.size() > QUIC_MAX_CID_LENGTH) fail("destination ID too long", datagram.size());
}

void check_connection(std::span<const std::uint8_t> datagram) {
    const QuicPath path{address(0x7f000001, 4433), address(0x7f000001, 50000)};
    auto now = QuicTime(std::chrono::hours(1));
    IgnoringListener listener;
    auto accepted = QuicConnection::accept(context(), path, datagram, now, &listener);
    if (!accepted) return;
    auto& connection = **accepted;
    const auto sink = [&](std::span<const std::uint8_t> packet, const QuicAddress&) {
        if (packet.size() > QUIC_MAX_UDP_PAYLOAD) fail("a packet above the path's payload size", datagram.size());
    };
    connection.write_packets(now, sink);
    // The same bytes again, and their halves, as later datagrams.
    connection.receive(path, datagram, now);
    connection.receive(path, datagram.first(datagram.size() / 2), now);
    connection.receive(path, datagram.subspan(datagram.size() / 2), now);
    connection.write_packets(now, sink);
    for (int i = 0; i < 3 && !connection.closed(); ++i) {
        now = std::max(now, connection.expiry());
        connection.handle_expiry(now);
        connection.write_packets(now, sink);
    }
    if (listener.closes > 1) fail("closed more than once", datagram.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    check_routing(datagram);
    check_connection(datagram);
    return 0;
}
