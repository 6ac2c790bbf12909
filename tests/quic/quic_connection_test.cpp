/*
 * Runs a QUIC server connection and a test client against each other in memory, over a link that
 * carries the packets, and checks what each end reports. A test usually completes the handshake,
 * acts on one end, then lets run_until work the link until a condition holds or its time is up.
 * What the server saw is read from link.events, what the client saw from the client's own
 * accessors. Timeouts are measured on link.now, and the drop and observe hooks let a test lose or
 * record packets on the way.
 */
#include "quic/quic_connection.hpp"

#include "quic/quic_packet_header.hpp"
#include "quic_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace wsbridge::test {
namespace {

TEST(QuicConnection, HandshakeAgreesOnH3AndTheClientTrustsTheCertificateHash) {
    QuicLink link;
    ASSERT_TRUE(link.handshake()) << (link.accept_errors.empty() ? "" : link.accept_errors.front());
    EXPECT_TRUE(link.client->certificate_trusted());
    EXPECT_EQ(link.client->alpn(), "h3");
    EXPECT_EQ(link.server->alpn(), "h3");
    EXPECT_TRUE(link.events.handshake_done);
    EXPECT_TRUE(link.events.closes.empty());
    EXPECT_FALSE(link.client->closed());
    // The client makes up this first destination ID, and QUIC requires at least 8 bytes of it, so
    // only a lower bound is checked. The server's own IDs have one fixed length, because a short
    // header carries no length for the ID and the reader has to know it beforehand.
    EXPECT_GE(link.server->original_destination_id().size(), 8u);
    for (const auto& id : link.server->connection_ids()) EXPECT_EQ(id.size(), QUIC_SERVER_CID_LENGTH);
}

// A client sends its Finished and its first request in the same flight, as
// browsers do. In memory every packet arrives in the step it is sent, so the
// server's HANDSHAKE_DONE and its reply should follow within a step or two,
// not after a pacing interval taken from the library's 333 ms initial RTT
// guess (26 ms past a full first datagram) or a loss-recovery probe.
TEST(QuicConnection, TheHandshakeIsConfirmedAndTheFirstRequestAnsweredWithinAFewSteps) {
    QuicLink link;
    // Taken before the first step, so the limit at the end covers the handshake, the request and
    // the reply together.
    const auto start = link.now;
    // Waits only until the client has finished its side, not until the handshake is confirmed, so
    // that the request goes out while HANDSHAKE_DONE is still to come.
    ASSERT_TRUE(link.run_until([&] { return link.client->handshake_done(); }));
    const auto stream = link.client->open_bidi_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(link.client->write_stream(*stream, pattern(100), false));
    ASSERT_TRUE(link.run_until([&] { return link.events.streams.contains(*stream); }));
    ASSERT_TRUE(link.server->write_stream(*stream, pattern(100, 9), false));
    ASSERT_TRUE(link.run_until([&] {
        return link.client->handshake_confirmed() && link.client->streams().contains(*stream);
    }));
    EXPECT_TRUE(link.server->handshake_done());
    EXPECT_EQ(link.client->streams().at(*stream).bytes, pattern(100, 9));
    // 5 ms is far below both the 26 ms pacing wait and a probe based on the 333 ms guess, so
    // either of them creeping in fails the test.
    EXPECT_LE(link.now - start, 5ms);
}

TEST(QuicConnection, AClientTrustingAnotherCertificateNeverCompletesTheHandshake) {
    auto other = make_context();
    QuicLink link({"h3"}, make_context());
    // The client was told another server's hash.
    QuicClientOptions options;
    // The client's path is the server's with its ends swapped: what is remote to the server is
    // local to the client.
    options.path = {link.server_path.remote, link.server_path.local};
    options.trusted_certificate = other->identity()->certificate_hash();
    // Replaces the link's own client before the handshake is run. The server still presents the
    // certificate of its own context, whose hash differs from the one this client was given.
    link.client = std::move(*QuicTestClient::connect(options, link.now));
    EXPECT_FALSE(link.handshake());
    EXPECT_FALSE(link.client->certificate_trusted());
    ASSERT_TRUE(link.client->closed());
    EXPECT_FALSE(link.client->handshake_done());
}

TEST(QuicConnection, ClientsOfferingNoH3FailTheHandshake) {
    // The empty list stands for a client that names no protocol. The last offer shows that the
    // match is exact: "h3-29" begins with "h3" but does not count as it.
    const std::vector<std::vector<std::string>> offers = {{"h2"}, {}, {"h3-29", "hq-interop"}};
    for (const auto& offer : offers) {
        SCOPED_TRACE(fmt::format("ALPN offered: [{}]", fmt::join(offer, ", ")));
        QuicLink link(offer);
        EXPECT_TRUE(link.run_until([&] { return link.client->closed().has_value(); }));
        EXPECT_FALSE(link.client->handshake_done());
        ASSERT_TRUE(link.client->closed());
        EXPECT_TRUE(link.client->closed()->by_peer);
        // CRYPTO_ERROR with TLS alert no_application_protocol (120).
        EXPECT_EQ(link.client->closed()->error_code, 0x100u + 120u);
        // The server's side has to tell its owner too: one close of kind failed, and no
        // handshake_done before it.
        ASSERT_EQ(link.events.closes.size(), 1u);
        EXPECT_EQ(link.events.closes[0].kind, QuicCloseKind::failed);
        EXPECT_FALSE(link.events.handshake_done);
    }
}

TEST(QuicConnection, ClientStreamBytesArriveInOrderWithFinAcrossManyPackets) {
    QuicLink link;
    ASSERT_TRUE(link.handshake());
    std::size_t client_packets = 0;
    // Installed after the handshake, so that the handshake's packets are not counted.
    link.observe = [&](Direction direction, std::span<const std::uint8_t>) {
        if (direction == Direction::to_server) ++client_packets;
    };
    const auto sent = pattern(60'000);
    const auto stream = link.client->open_bidi_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(link.client->write_stream(*stream, sent, true));
    // Indexing creates an empty entry when the stream is not there yet, so the condition can be
    // read before anything arrives. After such a read, contains() is true for this stream and no
    // longer shows that bytes came.
    ASSERT_TRUE(link.run_until([&] { return link.events.streams[*stream].fin; }));
    EXPECT_EQ(link.events.streams[*stream].bytes, sent);
    // 60,000 / 1,200 = 50. Headers and tags leave less than 1,200 stream bytes in a packet, so
    // fewer than 50 packets could not have carried them.
    EXPECT_GE(client_packets, sent.size() / QUIC_MAX_UDP_PAYLOAD);
}

TEST(QuicConnection, ServerUniStreamAndBidiReplyArriveAtTheClient) {
    QuicLink link;
    ASSERT_TRUE(link.handshake());
    const auto request_stream = link.client->open_bidi_stream();
    ASSERT_TRUE(request_stream);
    // The server can reply on this stream only once it knows of it, so the client writes first and
    // the test waits for those bytes.
    ASSERT_TRUE(link.client->write_stream(*request_stream, pattern(10), false));
    ASSERT_TRUE(link.run_until([&] { return link.events.streams.contains(*request_stream); }));

    const auto uni = link.server->open_uni_stream();
    ASSERT_TRUE(uni) << fmt::format("{:#}", uni.error());
    EXPECT_EQ(*uni % 4, 3);  // server-initiated, unidirectional
    const auto control = pattern(20'000, 3);
    const auto reply = pattern(5'000, 9);
    ASSERT_TRUE(link.server->write_stream(*uni, control, true));
    ASSERT_TRUE(link.server->write_stream(*request_stream, reply, false));
    // The reply is sent without fin, so its end is recognised by its size, while the uni stream is
    // awaited by its fin.
    ASSERT_TRUE(link.run_until([&] {
        const auto& streams = link.client->streams();
        return streams.contains(*uni) && streams.at(*uni).fin && streams.contains(*request_stream) &&
               streams.at(*request_stream).bytes.size() == reply.size();
    }));
    EXPECT_EQ(link.client->streams().at(*uni).bytes, control);
    EXPECT_EQ(link.client->streams().at(*request_stream).bytes, reply);
    EXPECT_FALSE(link.client->streams().at(*request_stream).fin);
}

TEST(QuicConnection, WriteStreamRefusesWhatItCannotSend) {
    QuicTransportLimits limits;
    limits.max_buffered_stream_bytes = 10'000;
    QuicLink link({"h3"}, make_context(limits));
    ASSERT_TRUE(link.handshake());
    const auto uni = link.server->open_uni_stream();
    ASSERT_TRUE(uni);
    EXPECT_TRUE(link.server->write_stream(*uni, pattern(6'000), false));
    // 6,000 bytes are waiting already, and 6,000 more would make 12,000, over the limit of 10,000.
    // The write is refused as a whole and the stream stays usable, as the empty write with fin
    // that follows shows.
    const auto over = link.server->write_stream(*uni, pattern(6'000), false);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message().find("wait for acknowledgement"), std::string::npos);
    EXPECT_TRUE(link.server->write_stream(*uni, {}, true));
    EXPECT_FALSE(link.server->write_stream(*uni, pattern(1), false));  // after fin
    // A unidirectional stream opened by the client carries bytes only towards the server, so the
    // server may not write on it.
    const auto client_uni = link.client->open_uni_stream();
    ASSERT_TRUE(client_uni);
    EXPECT_FALSE(link.server->write_stream(*client_uni, pattern(1), false));
    // Once acknowledged, the buffer takes more again.
    ASSERT_TRUE(link.run_until([&] { return link.client->streams().contains(*uni) && link.client->streams().at(*uni).fin; }));
    // The condition never holds, so this just runs the link for a second, which gives the client's
    // acknowledgements time to reach the server.
    link.run_until([] { return false; }, 1s);
    const auto second = link.server->open_uni_stream();
    ASSERT_TRUE(second);
    EXPECT_TRUE(link.server->write_stream(*second, pattern(9'000), true));
}

TEST(QuicConnection, DatagramsGoBothWaysAndTheLargestFittingOneIsReported) {
    QuicLink link;
    // How large a datagram may be depends on the peer's transport parameters, which are unknown
    // before the handshake, so the answer until then is 0.
    EXPECT_EQ(link.client->max_datagram_payload(), 0u);
    ASSERT_TRUE(link.handshake());
    const auto largest = link.server->max_datagram_payload();
    // 1,200 minus a short header to a zero-length ID, packet number, tag, frame type and length.
    EXPECT_EQ(largest, QUIC_MAX_UDP_PAYLOAD - (1 + 4 + 16) - (1 + 2));
    EXPECT_FALSE(link.server->send_datagram(pattern(largest + 1)));
    EXPECT_TRUE(link.server->send_datagram(pattern(largest, 5)));
    EXPECT_TRUE(link.server->send_datagram(pattern(3, 6)));
    EXPECT_TRUE(link.client->send_datagram(pattern(100, 7)));
    EXPECT_TRUE(link.client->send_datagram(pattern(link.client->max_datagram_payload(), 8)));
    ASSERT_TRUE(link.run_until([&] { return link.client->datagrams().size() == 2 && link.events.datagrams.size() == 2; }));
    EXPECT_EQ(link.client->datagrams()[0], pattern(largest, 5));
    EXPECT_EQ(link.client->datagrams()[1], pattern(3, 6));
    EXPECT_EQ(link.events.datagrams[0], pattern(100, 7));
    EXPECT_EQ(link.events.datagrams[1].size(), link.client->max_datagram_payload());
}

TEST(QuicConnection, DatagramsAndStreamBytesBeyondTheCongestionWindowAllArrive) {
    QuicLink link;
    ASSERT_TRUE(link.handshake());
    const auto largest = link.server->max_datagram_payload();
    const auto uni = link.server->open_uni_stream();
    ASSERT_TRUE(uni);
    const auto bytes = pattern(30'000, 17);
    ASSERT_TRUE(link.server->write_stream(*uni, bytes, true));
    // Nothing is sent between these calls, so 40 x 1,176 = 47,040 datagram bytes wait beside
    // 30,000 stream bytes. That is several times the usual initial window of about ten packets, so
    // the rest must go out as acknowledgements open the window, with neither kind starving the
    // other.
    for (std::uint8_t i = 0; i < 40; ++i) ASSERT_TRUE(link.server->send_datagram(pattern(largest, i)));
    ASSERT_TRUE(link.run_until([&] {
        const auto& streams = link.client->streams();
        return link.client->datagrams().size() == 40 && streams.contains(*uni) && streams.at(*uni).fin;
    }));
    for (std::uint8_t i = 0; i < 40; ++i) EXPECT_EQ(link.client->datagrams()[i], pattern(largest, i));
    EXPECT_EQ(link.client->streams().at(*uni).bytes, bytes);
}

TEST(QuicConnection, APeerTakingSmallDatagramsBoundsTheReportedPayload) {
    QuicLink link;
    QuicClientOptions options;
    options.path = {link.server_path.remote, link.server_path.local};
    options.trusted_certificate = link.context->identity()->certificate_hash();
    // The limit counts the whole frame, including the type byte and a two-byte length: 500 - 3 =
    // 497 bytes of payload, so 498 is refused and 497 is sent. The client announces it in the
    // handshake, which is why the client is replaced before that.
    options.max_datagram_frame_size = 500;
    link.client = std::move(*QuicTestClient::connect(options, link.now));
    ASSERT_TRUE(link.handshake());
    EXPECT_EQ(link.server->max_datagram_payload(), 500u - 3u);
    EXPECT_FALSE(link.server->send_datagram(pattern(498)));
    EXPECT_TRUE(link.server->send_datagram(pattern(497)));
    ASSERT_TRUE(link.run_until([&] { return link.client->datagrams().size() == 1; }));
}

TEST(QuicConnection, AFullDatagramQueueDropsItsOldest) {
    QuicTransportLimits limits;
    limits.max_queued_datagrams = 4;
    QuicLink link({"h3"}, make_context(limits));
    ASSERT_TRUE(link.handshake());
    // Six datagrams are queued without a step between them, and the queue holds four: 4 pushes out
    // 0 and 5 pushes out 1. Each call still returns true, so success means the datagram was
    // queued, not that it will be sent.
    for (std::uint8_t i = 0; i < 6; ++i) EXPECT_TRUE(link.server->send_datagram(Bytes{i}));
    ASSERT_TRUE(link.run_until([&] { return link.client->datagrams().size() == 4; }));
    // One more second shows that the dropped datagrams do not turn up late.
    link.run_until([] { return false; }, 1s);
    EXPECT_EQ(link.client->datagrams(), (std::vector<Bytes>{{2}, {3}, {4}, {5}}));
}

TEST(QuicConnection, EveryThirdPacketLostBothWaysStillDeliversEveryStreamByte) {
    QuicLink link;
    // Loses the packets with index 2, 5, 8 and so on. It is set before the handshake, so the
    // handshake has to recover from loss as well as the streams.
    link.drop = [](Direction, std::size_t index) { return index % 3 == 2; };
    ASSERT_TRUE(link.handshake());
    const auto up = pattern(40'000, 11);
    const auto down = pattern(40'000, 13);
    const auto stream = link.client->open_bidi_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(link.client->write_stream(*stream, up, true));
    const auto uni = link.server->open_uni_stream();
    ASSERT_TRUE(uni);
    ASSERT_TRUE(link.server->write_stream(*uni, down, true));
    ASSERT_TRUE(link.run_until([&] {
        const auto& streams = link.client->streams();
        return link.events.streams[*stream].fin && streams.contains(*uni) && streams.at(*uni).fin;
    }));
    EXPECT_EQ(link.events.streams[*stream].bytes, up);
    EXPECT_EQ(link.client->streams().at(*uni).bytes, down);
    EXPECT_TRUE(link.events.closes.empty());
}

TEST(QuicConnection, IdleTimeoutClosesTheConnectionAndReportsItOnce) {
    QuicLink link;
    ASSERT_TRUE(link.handshake());
    const auto quiet_since = link.now;
    // From here nothing arrives at either end, so neither can keep the connection alive. The
    // bounds below allow one second either side of 30 s.
    link.drop = [](Direction, std::size_t) { return true; };
    ASSERT_TRUE(link.run_until([&] { return !link.events.closes.empty(); }, 120s));
    EXPECT_EQ(link.events.closes.front().kind, QuicCloseKind::idle_timeout);
    EXPECT_TRUE(link.server->closed());
    EXPECT_GE(link.now - quiet_since, 29s);
    EXPECT_LE(link.now - quiet_since, 31s);
    // A closed connection has no timer left and reports the latest possible time, so an owner that
    // sleeps until expiry is not woken for it again.
    EXPECT_EQ(link.server->expiry(), QuicTime::max());
    link.run_until([] { return false; }, 60s);
    // A late timer call on a closed connection must do nothing; in particular it must not report
    // the close a second time.
    link.server->handle_expiry(link.now);
    EXPECT_EQ(link.events.closes.size(), 1u);
}

TEST(QuicConnection, AHandshakeThatStallsEndsAtTheHandshakeTimeout) {
    QuicTransportLimits limits;
    limits.handshake_timeout = 5s;
    QuicLink link({"h3"}, make_context(limits));
    // The client's first packet gets through, so the server has a connection whose timer runs.
    // Everything the client sends after it is lost, and the handshake cannot finish.
    link.drop = [](Direction direction, std::size_t index) { return direction == Direction::to_server && index > 0; };
    const auto start = link.now;
    ASSERT_TRUE(link.run_until([&] { return !link.events.closes.empty(); }));
    ASSERT_EQ(link.events.closes.size(), 1u);
    EXPECT_EQ(link.events.closes[0].kind, QuicCloseKind::handshake_timeout);
    EXPECT_GE(link.now - start, 5s);
    EXPECT_LT(link.now - start, 6s);
}

TEST(QuicConnection, CloseSendsTheApplicationErrorAndReportsOnce) {
    QuicLink link;
    ASSERT_TRUE(link.handshake());
    link.server->close(0x10c, "session ended");
    ASSERT_TRUE(link.run_until([&] { return link.client->closed().has_value(); }));
    EXPECT_TRUE(link.client->closed()->by_peer);
    EXPECT_TRUE(link.client->closed()->application_error);
    EXPECT_EQ(link.client->closed()->error_code, 0x10cu);
    EXPECT_EQ(link.client->closed()->reason, "session ended");
    ASSERT_EQ(link.events.closes.size(), 1u);
    // Closing locally is reported to the server's own events as well, with a kind that tells it
    // from a close by the peer.
    EXPECT_EQ(link.events.closes[0].kind, QuicCloseKind::local_closed);
    // After the close both kinds of sending are refused, and a second close with another code
    // changes nothing and brings no second report.
    EXPECT_FALSE(link.server->send_datagram(pattern(1)));
    EXPECT_FALSE(link.server->write_stream(0, pattern(1), false));
    link.server->close(1, "again");
    link.run_until([] { return false; }, 1s);
    EXPECT_EQ(link.events.closes.size(), 1u);
}

TEST(QuicConnection, ThePeersCloseIsReportedWithItsCode) {
    QuicLink link;
    ASSERT_TRUE(link.handshake());
    link.client->close(42);
    ASSERT_TRUE(link.run_until([&] { return !link.events.closes.empty(); }));
    ASSERT_EQ(link.events.closes.size(), 1u);
    // The kind tells who closed, and application_error marks 42 as the application's code, not one
    // of QUIC's transport errors.
    EXPECT_EQ(link.events.closes[0].kind, QuicCloseKind::peer_closed);
    EXPECT_TRUE(link.events.closes[0].application_error);
    EXPECT_EQ(link.events.closes[0].error_code, 42u);
}

TEST(QuicConnection, AStreamResetByThePeerIsReported) {
    QuicLink link;
    ASSERT_TRUE(link.handshake());
    const auto stream = link.client->open_bidi_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(link.client->write_stream(*stream, pattern(100), false));
    // A reset may discard bytes that have not been delivered, so the test waits for all 100 before
    // the client resets the stream.
    ASSERT_TRUE(link.run_until([&] { return link.events.streams[*stream].bytes.size() == 100; }));
    link.client->reset_stream(*stream, 0x52);
    ASSERT_TRUE(link.run_until([&] { return link.events.streams[*stream].reset_code.has_value(); }));
    EXPECT_EQ(*link.events.streams[*stream].reset_code, 0x52u);
    link.server->reset_stream(*stream, 0x53);  // our side of it; nothing more goes out on it
    // A reset ends one stream only; the connection has to stay open.
    EXPECT_TRUE(link.events.closes.empty());
}

TEST(QuicConnection, GarbageAndTruncatedDatagramsAreIgnored) {
    QuicLink link;
    std::vector<Bytes> seen;
    link.observe = [&](Direction direction, std::span<const std::uint8_t> packet) {
        if (direction == Direction::to_server) seen.emplace_back(packet.begin(), packet.end());
    };
    ASSERT_TRUE(link.handshake());
    ASSERT_FALSE(seen.empty());
    // The fixed seed makes the noise the same in every run, so a failure can be repeated.
    std::mt19937 random(7);
    Bytes noise(1200);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    Bytes short_header_noise = noise;
    short_header_noise[0] = 0x40;  // fixed bit, short header
    const auto ids = link.server->connection_ids();
    ASSERT_FALSE(ids.empty());
    // In a short header the destination ID follows the first byte directly. With one of the
    // server's real IDs there, the packet looks addressed to this connection and can be rejected
    // only when its protection is checked.
    std::copy(ids[0].bytes().begin(), ids[0].bytes().end(), short_header_noise.begin() + 1);
    // The reference is valid only until seen grows, and the observer still appends to it on later
    // steps, so the cases copy their bytes here.
    const auto& last = seen.back();
    const std::vector<Bytes> garbage = {
        noise,
        short_header_noise,
        Bytes(short_header_noise.begin(), short_header_noise.begin() + 30),
        Bytes(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(last.size() / 2)),
        Bytes(seen.front().begin(), seen.front().begin() + 40),  // a truncated Initial
        Bytes{0x40},
        Bytes{0xc0, 0x00},
        Bytes{},
    };
    // Handed straight to the server, past the link and its hooks. The datagram sent afterwards
    // shows that the connection still works.
    for (const auto& datagram : garbage) link.server->receive(link.server_path, datagram, link.now);
    link.step();
    EXPECT_TRUE(link.events.closes.empty());
    EXPECT_FALSE(link.server->closed());
    EXPECT_TRUE(link.client->send_datagram(pattern(10)));
    ASSERT_TRUE(link.run_until([&] { return link.events.datagrams.size() == 1; }));
    EXPECT_FALSE(link.client->closed());
}

TEST(QuicConnection, OnlyAFullSizedInitialStartsAConnection) {
    QuicLink link;
    // Takes the client's first packets by hand instead of stepping the link, so that the test
    // itself decides what accept() is given.
    const auto first = link.client->write_packets(link.now);
    ASSERT_FALSE(first.empty());
    const auto& initial = first.front();
    // The truncated cases below rely on this size: it keeps their ranges inside the packet and
    // makes 1,199 bytes really one short of the minimum.
    ASSERT_GE(initial.size(), QUIC_MAX_UDP_PAYLOAD);
    Bytes short_header(QUIC_MAX_UDP_PAYLOAD, 0);
    short_header[0] = 0x40;
    struct Case {
        const char* name;
        Bytes datagram;
    };
    const std::vector<Case> refused = {
        {"truncated to 1,199 bytes", Bytes(initial.begin(), initial.begin() + 1199)},
        {"truncated to 100 bytes", Bytes(initial.begin(), initial.begin() + 100)},
        {"a short-header packet", short_header},
        {"empty", Bytes{}},
    };
    for (const auto& [name, datagram] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(QuicConnection::accept(link.context, link.server_path, datagram, link.now, &link.events));
    }
    auto accepted = QuicConnection::accept(link.context, link.server_path, initial, link.now, &link.events);
    ASSERT_TRUE(accepted) << fmt::format("{:#}", accepted.error());
    // The link goes on with the accepted connection. The client has already given up this first
    // packet, so the server had to get it through accept().
    link.server = std::move(*accepted);
    ASSERT_TRUE(link.handshake());
}

TEST(QuicConnection, TheClientAddressesItsPacketsToTheServersConnectionIds) {
    QuicLink link;
    std::vector<QuicPacketHeader> headers;
    link.observe = [&](Direction direction, std::span<const std::uint8_t> packet) {
        if (direction != Direction::to_server) return;
        auto header = read_packet_header(packet);
        // A failed ASSERT in here leaves only the lambda, not the test; the packet is then missing
        // from headers.
        ASSERT_TRUE(header);
        headers.push_back(*header);
    };
    ASSERT_TRUE(link.handshake());
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.front().kind, QuicPacketKind::initial);
    // The client's first packet carries the ID it chose itself, which the server keeps as the
    // original destination ID.
    EXPECT_EQ(headers.front().destination, link.server->original_destination_id());
    // After the handshake the client switches to the IDs the server issued.
    const auto stream = link.client->open_bidi_stream();
    ASSERT_TRUE(link.client->write_stream(*stream, pattern(3000), true));
    ASSERT_TRUE(link.run_until([&] { return link.events.streams[*stream].fin; }));
    const auto ids = link.server->connection_ids();
    // IDs announced through the events must still be among the connection's current ones, so that
    // an owner finding connections by the announced IDs agrees with the connection.
    for (const auto& id : link.events.added_ids) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
    }
    ASSERT_EQ(headers.back().kind, QuicPacketKind::short_header);
    EXPECT_NE(std::find(ids.begin(), ids.end(), headers.back().destination), ids.end());
}

}  // namespace
}  // namespace wsbridge::test
