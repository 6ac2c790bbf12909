#include "webrtc/webrtc_peer.hpp"

#include "webrtc/stun.hpp"
#include "support/dtls_client.hpp"
#include "support/webrtc_peer_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wsbridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// BROWSER and STRANGER share a port and differ in IP address alone, so a peer that compared only
// ports would confuse them.
const SocketAddress CANDIDATE{IpAddress::v4({192, 0, 2, 1}), 8443};
const SocketAddress BROWSER{IpAddress::v4({192, 0, 2, 44}), 61234};
const SocketAddress STRANGER{IpAddress::v4({198, 51, 100, 9}), 61234};
Bytes check(std::string_view username, std::string_view pwd, bool nominate = true) {
    return connectivity_check(username, pwd, nominate);
}

// A peer answered for a browser stand-in, and what the browser learnt from the answer.
struct Session {
    // Members are built in this order and destroyed in reverse: identity and browser are ready
    // when the constructor makes the offer, and identity outlives peer.
    DtlsIdentity identity = make_identity();
    DtlsClient browser;
    // Stays empty when the answer fails, which is why tests assert it before they use it.
    std::optional<WebRtcPeer> peer;
    std::string ufrag, pwd;

    Session() {
        auto answered = WebRtcPeer::answer(browser_offer(browser.fingerprint()), identity, CANDIDATE);
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a good answer.
        EXPECT_TRUE(answered) << fmt::format("{:#}", answered.error());
        if (!answered) return;
        ufrag = sdp_attribute(answered->answer_sdp, "ice-ufrag");
        pwd = sdp_attribute(answered->answer_sdp, "ice-pwd");
        peer.emplace(std::move(answered->peer));
    }

    // The username puts the receiver first: the peer's ufrag, a colon, then the browser's. The key
    // is the peer's password from the answer.
    Bytes good_check(bool nominate = true) const { return check(ufrag + ":" + std::string(BROWSER_UFRAG), pwd, nominate); }

    // A DTLS handshake of `client` from `source`, from its first flight to
    // its end; the first failure, if a step failed.
    Result<void> handshake(DtlsClient& client, const SocketAddress& source, std::vector<Datagram> to_peer) {
        // Gathered over all datagrams, so a later progress without the flag does not erase the
        // report.
        bool connected_reported = false;
        // Ends when the client has nothing more to say; the cap keeps two sides that answer each
        // other forever from hanging the test.
        for (int round = 0; round < 20 && !to_peer.empty(); ++round) {
            std::vector<Datagram> to_browser;
            for (const auto& datagram : to_peer) {
                auto progress = peer->on_dtls(datagram, source);
                // The peer's own error is handed on unchanged, since the impostor test reads its
                // text.
                if (!progress) return std::move(progress).error();
                connected_reported = connected_reported || progress->dtls_connected;
                for (auto& out : progress->to_send) to_browser.push_back(std::move(out));
            }
            to_peer.clear();
            for (const auto& datagram : to_browser)
                for (auto& reply : client.deliver(datagram)) to_peer.push_back(std::move(reply));
        }
        // Both ends must agree: the client sees itself connected and the peer has reported it too.
        if (!client.connected() || !connected_reported) return ErrorChain("the handshake did not finish");
        return {};
    }
};

TEST(ClassifyDatagram, ByFirstByteAsOnASharedPort) {
    // The values sit on the edges of the ranges: 0 and 3 are STUN, 20 and 63 are DTLS, while 4, 19
    // and 64 fall just outside. An empty datagram has no first byte and still has to get a kind.
    EXPECT_EQ(classify_datagram(Bytes{0x00, 0x01}), DatagramKind::stun);
    EXPECT_EQ(classify_datagram(Bytes{0x03}), DatagramKind::stun);
    EXPECT_EQ(classify_datagram(Bytes{20}), DatagramKind::dtls);
    EXPECT_EQ(classify_datagram(Bytes{63}), DatagramKind::dtls);
    for (const Bytes& other : {Bytes{}, Bytes{4}, Bytes{19}, Bytes{64}, Bytes{128}, Bytes{255}})
        EXPECT_EQ(classify_datagram(other), DatagramKind::other);
}

TEST(AddressedUfrag, IsTheUsernameBeforeTheColon) {
    // The ufrag is read without the password, so a result says whom a check addresses, not that it
    // is authentic.
    EXPECT_EQ(*addressed_ufrag(check("brdg:EsAw", "any")), "brdg");
    EXPECT_FALSE(addressed_ufrag(check("nocolon", "any")));
    // Three bytes are less than the 20-byte STUN header.
    EXPECT_FALSE(addressed_ufrag(Bytes{0x00, 0x01, 0x00}));
}

TEST(WebRtcPeer, AnswersWithFreshCredentialsAndTheIdentitysFingerprint) {
    // Two sessions are needed because a constant ufrag would pass every test that looks at one.
    Session first, second;
    ASSERT_TRUE(first.peer && second.peer);
    EXPECT_EQ(first.peer->local_ufrag(), first.ufrag);
    EXPECT_NE(first.ufrag, second.ufrag);
    EXPECT_GE(first.pwd.size(), ICE_PWD_MIN);
    EXPECT_FALSE(first.peer->remote());
}

TEST(WebRtcPeer, RefusesAnOfferItCannotAnswer) {
    const auto identity = make_identity();
    auto answered = WebRtcPeer::answer("v=0\r\n", identity, CANDIDATE);
    ASSERT_FALSE(answered);
    EXPECT_TRUE(fmt::format("{:#}", answered.error()).starts_with("read the offer: ")) << fmt::format("{:#}", answered.error());
}

TEST(WebRtcPeer, AnAuthenticatedCheckIsAnsweredAndMakesItsSourceTheRemote) {
    Session session;
    ASSERT_TRUE(session.peer);
    auto progress = session.peer->on_stun(session.good_check(), BROWSER);
    ASSERT_TRUE(progress) << fmt::format("{:#}", progress.error());
    EXPECT_TRUE(progress->ice_connected);
    EXPECT_EQ(progress->learned, BROWSER);
    ASSERT_EQ(progress->to_send.size(), 1u);
    auto response = stun::parse_message(progress->to_send[0]);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, stun::BINDING_SUCCESS);
    // The response is keyed with the same password as the check, the one from the peer's answer.
    EXPECT_TRUE(stun::verify_integrity(*response, session.pwd));
    EXPECT_EQ(session.peer->remote(), BROWSER);

    auto again = session.peer->on_stun(session.good_check(), BROWSER);  // consent checks go on
    ASSERT_TRUE(again);
    // These two report changes, so a repeat from a known source leaves them unset, yet it still
    // gets its response.
    EXPECT_FALSE(again->ice_connected);
    EXPECT_FALSE(again->learned);
    EXPECT_EQ(again->to_send.size(), 1u);
}

TEST(WebRtcPeer, UnauthenticatedChecksGetNoAnswerAndLeaveNoState) {
    Session session;
    ASSERT_TRUE(session.peer);
    const auto us = session.ufrag + ":" + std::string(BROWSER_UFRAG);
    // Each of the first three spoils one part and keeps the others right: the password, the
    // browser's half of the username, the peer's half. The last is cut off inside the header.
    for (const Bytes& bad : {check(us, "wrongpasswordwrongpassword"), check(session.ufrag + ":Nope", session.pwd),
                             check("Othr:" + std::string(BROWSER_UFRAG), session.pwd), Bytes{0x00, 0x01, 0x00, 0x00}}) {
        EXPECT_FALSE(session.peer->on_stun(bad, STRANGER));
    }
    EXPECT_TRUE(session.peer->sources().empty());
    EXPECT_FALSE(session.peer->remote());
    EXPECT_FALSE(session.peer->knows(STRANGER));
}

TEST(WebRtcPeer, ConsentLastsThirtySecondsFromTheLastCheckThatPassed) {
    Session session;
    ASSERT_TRUE(session.peer);
    // Times are passed in, so the test needs no sleeping.
    const auto start = WebRtcPeer::Clock::time_point{} + std::chrono::hours(1);
    EXPECT_FALSE(session.peer->consent_expired(start + std::chrono::hours(1))) << "no check yet: nothing to expire";
    ASSERT_TRUE(session.peer->on_stun(session.good_check(), BROWSER, start));
    // The limit is inclusive: exactly 30 s after the check consent still holds, at 31 s it is
    // gone.
    EXPECT_FALSE(session.peer->consent_expired(start + std::chrono::seconds(30)));
    EXPECT_TRUE(session.peer->consent_expired(start + std::chrono::seconds(31)));
    // Had this check at 20 s counted, consent would last until 50 s and the next expectation would
    // fail.
    ASSERT_FALSE(session.peer->on_stun(check(session.ufrag + ":Nope", session.pwd), BROWSER, start + std::chrono::seconds(20)));
    EXPECT_TRUE(session.peer->consent_expired(start + std::chrono::seconds(31))) << "a refused check renews nothing";
    // Passing at 25 s moves the end to 55 s, so the same 31 s mark now lies within consent. The
    // answer follows from the last good check and does not stick once it was true.
    ASSERT_TRUE(session.peer->on_stun(session.good_check(), BROWSER, start + std::chrono::seconds(25)));
    EXPECT_FALSE(session.peer->consent_expired(start + std::chrono::seconds(31)));
}

TEST(WebRtcPeer, TheNominatedSourceBecomesTheRemote) {
    Session session;
    ASSERT_TRUE(session.peer);
    ASSERT_TRUE(session.peer->on_stun(session.good_check(false), STRANGER));
    EXPECT_EQ(session.peer->remote(), STRANGER);  // the only one so far
    ASSERT_TRUE(session.peer->on_stun(session.good_check(true), BROWSER));
    EXPECT_EQ(session.peer->remote(), BROWSER);
    ASSERT_TRUE(session.peer->on_stun(session.good_check(false), STRANGER));
    EXPECT_EQ(session.peer->remote(), BROWSER);  // an unnominated check changes nothing
}

TEST(WebRtcPeer, DtlsRunsOnlyFromASourceThatPassedACheck) {
    Session session;
    ASSERT_TRUE(session.peer);
    // The first flight is kept, because the same datagrams open the real handshake once the check
    // has passed.
    auto hello = session.browser.step();
    ASSERT_FALSE(hello.empty());
    EXPECT_FALSE(session.peer->on_dtls(hello.front(), BROWSER));
    EXPECT_FALSE(session.peer->take_outgoing().size());  // the session never saw it

    ASSERT_TRUE(session.peer->on_stun(session.good_check(), BROWSER));
    auto finished = session.handshake(session.browser, BROWSER, hello);
    ASSERT_TRUE(finished) << fmt::format("{:#}", finished.error());
    EXPECT_EQ(session.peer->dtls_version(), DTLS1_2_VERSION);

}

// The browser's SCTP association over its DTLS client, against the peer: the
// data channel comes up and carries messages both ways.
TEST(WebRtcPeer, TheDataChannelOpensOverDtlsAndCarriesMessagesBothWays) {
    Session session;
    ASSERT_TRUE(session.peer);
    ASSERT_TRUE(session.peer->on_stun(session.good_check(), BROWSER));
    ASSERT_TRUE(session.handshake(session.browser, BROWSER, session.browser.step()));
    ASSERT_TRUE(session.peer->has_association());
    auto association = SctpAssociation::connect(5000, 5000);
    ASSERT_TRUE(association);

    bool opened = false;
    std::vector<Datagram> delivered;
    // Packets both ways until both sides are quiet: the browser's through its
    // DTLS client into the peer, the peer's back out through the client.
    auto exchange = [&](std::vector<Datagram> from_peer) {
        for (int round = 0; round < 20; ++round) {
            // Any datagrams the client returns are dropped here; the decrypted packets gather in
            // browser.received.
            for (const auto& datagram : from_peer) (void)session.browser.deliver(datagram);
            // Emptying the list while reading it keeps a packet from reaching the association
            // twice.
            for (const auto& packet : std::exchange(session.browser.received, {})) association->receive(packet);
            auto packets = association->take_outgoing();
            // What the peer sent was already handled at the top of this round, so an empty queue
            // here means both sides are quiet.
            if (packets.empty()) return;
            from_peer.clear();
            for (const auto& packet : packets)
                for (const auto& record : session.browser.write(packet)) {
                    auto progress = session.peer->on_dtls(record, BROWSER);
                    // A failed ASSERT leaves only this lambda; the test itself runs on to its next
                    // expectations.
                    ASSERT_TRUE(progress) << fmt::format("{:#}", progress.error());
                    opened = opened || progress->channel_opened;
                    for (auto& message : progress->received) delivered.push_back(std::move(message));
                    for (auto& out : progress->to_send) from_peer.push_back(std::move(out));
                }
        }
    };
    exchange(session.peer->after_sctp_timers().to_send);  // the peer's INIT
    EXPECT_TRUE(opened);
    ASSERT_TRUE(session.peer->channel_open());
    ASSERT_EQ(association->state(), SctpState::open);

    ASSERT_TRUE(association->send(Datagram{0x12, 0x34, 1, 2, 3}));
    // Nothing comes from the peer at first: the round starts with the message the association has
    // just queued.
    exchange({});
    EXPECT_EQ(delivered, std::vector<Datagram>{Datagram({0x12, 0x34, 1, 2, 3})});

    // Returns datagrams ready for the wire, already DTLS records, so they go straight to the
    // client.
    auto to_browser = session.peer->send_on_channel(Datagram{0x56, 0x78, 9});
    ASSERT_TRUE(to_browser) << fmt::format("{:#}", to_browser.error());
    exchange(*to_browser);
    EXPECT_EQ(association->take_messages(), std::vector<Datagram>{Datagram({0x56, 0x78, 9})});
}

TEST(WebRtcPeer, ACertificateTheOfferDidNotAnnounceFailsThePeer) {
    Session session;
    ASSERT_TRUE(session.peer);
    // The check passes first, so the failure below can come only from the certificate and not from
    // an unknown source.
    ASSERT_TRUE(session.peer->on_stun(session.good_check(), BROWSER));
    DtlsClient impostor;  // a certificate of its own, not the one the offer announced
    auto failed = session.handshake(impostor, BROWSER, impostor.step());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(fmt::format("{}", failed.error()).starts_with("DTLS peer certificate fingerprint does not match"))
        << fmt::format("{:#}", failed.error());
    EXPECT_EQ(session.peer->dtls_state(), DtlsState::failed);
    // on_dtls returned an error instead of a progress with to_send, so the alert has to be fetched
    // separately.
    EXPECT_FALSE(session.peer->take_outgoing().empty());  // the alert that tells the browser
}

}  // namespace
}  // namespace wsbridge
