#include "webrtc/dtls_session.hpp"

#include "webrtc/openssl_handles.hpp"
#include "webrtc/sdp.hpp"
#include "support/dtls_client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wsbridge {
namespace {

using openssl::CertificatePtr;
using openssl::KeyPtr;

constexpr char MISMATCH[] = "DTLS peer certificate fingerprint does not match the offer";

Datagram bytes_of(const std::string& text) {
    return Datagram(text.begin(), text.end());
}

std::size_t total_bytes(const std::vector<Datagram>& datagrams) {
    std::size_t total = 0;
    for (const auto& datagram : datagrams) total += datagram.size();
    return total;
}

DtlsSession make_session(const DtlsIdentity& identity, const CertificateFingerprint& expected) {
    auto session = DtlsSession::create(identity, expected);
    EXPECT_TRUE(session) << fmt::format("{:#}", session.error());
    return std::move(*session);
}

TEST(DtlsIdentity, FingerprintIsSha256OfTheDerAndTheKeyIsP256) {
    const auto identity = make_identity();
    const auto& der = identity.certificate_der();
    const unsigned char* in = der.data();
    CertificatePtr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_TRUE(certificate);
    EXPECT_EQ(in, der.data() + der.size());

    EXPECT_EQ(identity.fingerprint(), sha256_of_der(certificate.get()));

    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    std::array<char, 64> group{};
    ASSERT_EQ(EVP_PKEY_get_group_name(key, group.data(), group.size(), nullptr), 1);
    EXPECT_STREQ(group.data(), SN_X9_62_prime256v1);

    EXPECT_EQ(X509_verify(certificate.get(), key), 1) << "self-signed with its own key";
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get())), 0);
    std::array<char, 64> common_name{};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, common_name.data(),
                              static_cast<int>(common_name.size()));
    EXPECT_STREQ(common_name.data(), "quillmere-wsbridge");
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(certificate.get())), 0);
}

TEST(DtlsIdentity, EachIsFresh) {
    EXPECT_NE(make_identity().fingerprint(), make_identity().fingerprint());
}

TEST(DtlsSession, HandshakeCompletesOverDtls12InDatagramsOfWholeRecords) {
    const auto identity = make_identity();
    DtlsClient client;
    auto session = make_session(identity, client.fingerprint());
    EXPECT_EQ(session.state(), DtlsState::handshaking);
    EXPECT_EQ(session.protocol_version(), 0);

    const auto sent = pump(client, session);

    ASSERT_EQ(session.state(), DtlsState::connected) << fmt::format("{:#}", session.failure());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(session.protocol_version(), DTLS1_2_VERSION);
    EXPECT_EQ(SSL_version(client.ssl()), DTLS1_2_VERSION);
    EXPECT_EQ(sha256_of_der(SSL_get0_peer_certificate(client.ssl())), identity.fingerprint());
    ASSERT_FALSE(sent.empty());
    for (const auto& datagram : sent) {
        EXPECT_LE(datagram.size(), static_cast<std::size_t>(DTLS_MTU));
        EXPECT_FALSE(record_lengths(datagram).empty()) << "a datagram of " << datagram.size() << " bytes";
    }
}

TEST(DtlsSession, ApplicationDatagramsGoBothWaysByteExact) {
    const auto identity = make_identity();
    DtlsClient client;
    auto session = make_session(identity, client.fingerprint());
    pump(client, session);
    ASSERT_EQ(session.state(), DtlsState::connected) << fmt::format("{:#}", session.failure());

    // Client to bridge: one record per datagram, then two records in one.
    const Datagram first = bytes_of("first");
    Datagram binary(1100);
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
    auto datagrams = client.write(first);
    ASSERT_EQ(datagrams.size(), 1u);
    auto records = session.receive(datagrams[0]);
    ASSERT_TRUE(records) << fmt::format("{:#}", records.error());
    EXPECT_EQ(*records, std::vector<Datagram>{first});

    auto one = client.write(binary);
    auto two = client.write(first);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    Datagram packed = one[0];
    packed.insert(packed.end(), two[0].begin(), two[0].end());
    records = session.receive(packed);
    ASSERT_TRUE(records) << fmt::format("{:#}", records.error());
    EXPECT_EQ(*records, (std::vector<Datagram>{binary, first}));

    // Bridge to client: one datagram per send.
    const Datagram reply = bytes_of("reply");
    ASSERT_TRUE(session.send(reply));
    ASSERT_TRUE(session.send(binary));
    const auto out = session.take_outgoing();
    ASSERT_EQ(out.size(), 2u);
    for (const auto& datagram : out) {
        EXPECT_EQ(record_lengths(datagram).size(), 1u);
        client.deliver(datagram);
    }
    EXPECT_EQ(client.received, (std::vector<Datagram>{reply, binary}));
    EXPECT_TRUE(session.take_outgoing().empty());
}

TEST(DtlsSession, RejectsACertificateTheOfferDidNotAnnounce) {
    const auto identity = make_identity();
    DtlsClient client;
    CertificateFingerprint announced = client.fingerprint();
    announced[31] ^= 0x01;
    auto session = make_session(identity, announced);

    pump(client, session);

    ASSERT_EQ(session.state(), DtlsState::failed);
    EXPECT_EQ(fmt::format("{}", session.failure()), MISMATCH);
    EXPECT_EQ(fmt::format("{:#}", session.failure()),
              fmt::format("{}: the offer has {}, the peer presented {}", MISMATCH, format_fingerprint(announced),
                          format_fingerprint(client.fingerprint())));
    // Refused before the bridge's Finished: the client never connects, so
    // it has nothing to send application data over.
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(session.protocol_version(), DTLS1_2_VERSION);
    EXPECT_FALSE(session.send(bytes_of("x")));
    auto again = session.receive(bytes_of("\x17\xfe\xfd"));
    ASSERT_FALSE(again);
    EXPECT_EQ(fmt::format("{}", again.error()), MISMATCH);
}

TEST(DtlsSession, RejectsAClientWithoutACertificate) {
    const auto identity = make_identity();
    DtlsClient client(false);
    auto session = make_session(identity, CertificateFingerprint{});

    pump(client, session);

    ASSERT_EQ(session.state(), DtlsState::failed);
    EXPECT_EQ(fmt::format("{:#}", session.failure()), "DTLS handshake: peer did not return a certificate");
    EXPECT_FALSE(client.connected());
}

// Bytes no DTLS peer sends, each the whole datagram.
struct BadInput {
    const char* name;
    Datagram bytes;
};

std::vector<BadInput> bad_inputs() {
    Datagram noise(3000);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 17);
    Datagram oversized(70000, 0x16);
    Datagram next_epoch{0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 5, 0x00, 48};
    next_epoch.resize(13 + 48, 0x41);
    return {
        {"one byte", {0x16}},
        {"record header only", {0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10}},
        // handshake record claiming 0xffff bytes, carrying 4
        {"record longer than the datagram", {0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
        // client_hello header with a fragment past the message length
        {"broken handshake header",
         {0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0c, 0x01, 0, 0, 0x10, 0, 0, 0, 0, 0x20, 0, 0, 0x10}},
        // Records of epoch 1 before there are keys: OpenSSL keeps them for
        // when that epoch starts and drops them then, but gives up on the
        // handshake over one too short to hold a nonce and a tag, so the
        // session drops those itself.
        {"next epoch, forged", next_epoch},
        {"next epoch, shorter than nonce and tag",
         {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 0, 0x00, 0x03, 'a', 'b', 'c'}},
        {"next epoch, short, behind a plain record", {0x15, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 9, 0x00, 0x02, 0x01, 0x00,
                                                      0x16, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00}},
        // fatal handshake_failure alert, in the clear
        {"alert", {0x15, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x02, 0x28}},
        {"unknown version", {0x16, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x01}},
        {"noise", noise},
        {"larger than any record", oversized},
    };
}

TEST(DtlsSession, BadDatagramsBeforeTheHandshakeFailThisSessionAtMost) {
    const auto identity = make_identity();
    for (const auto& bad : bad_inputs()) {
        SCOPED_TRACE(bad.name);
        DtlsClient client;
        auto session = make_session(identity, client.fingerprint());
        auto result = session.receive(bad.bytes);
        if (!result) {
            EXPECT_EQ(session.state(), DtlsState::failed);
            continue;
        }
        EXPECT_TRUE(result->empty());
        pump(client, session);
        // Dropped as noise: a real client still gets through.
        EXPECT_EQ(session.state(), DtlsState::connected) << fmt::format("{:#}", session.failure());
    }
    // The identity serves the next session as before.
    DtlsClient client;
    auto session = make_session(identity, client.fingerprint());
    pump(client, session);
    EXPECT_EQ(session.state(), DtlsState::connected) << fmt::format("{:#}", session.failure());
}

TEST(DtlsSession, BadDatagramsAfterTheHandshakeFailThisSessionAtMost) {
    const auto identity = make_identity();
    for (const auto& bad : bad_inputs()) {
        SCOPED_TRACE(bad.name);
        DtlsClient client;
        auto session = make_session(identity, client.fingerprint());
        pump(client, session);
        ASSERT_EQ(session.state(), DtlsState::connected);
        auto result = session.receive(bad.bytes);
        if (!result) {
            EXPECT_EQ(session.state(), DtlsState::failed);
            continue;
        }
        EXPECT_TRUE(result->empty()) << "garbage surfaced as application data";
        const auto later = client.write(bytes_of("still here"));
        ASSERT_EQ(later.size(), 1u);
        auto records = session.receive(later[0]);
        ASSERT_TRUE(records) << fmt::format("{:#}", records.error());
        EXPECT_EQ(*records, std::vector<Datagram>{bytes_of("still here")});
    }
}

TEST(DtlsSession, EmptyDatagramIsIgnored) {
    const auto identity = make_identity();
    DtlsClient client;
    auto session = make_session(identity, client.fingerprint());
    auto result = session.receive({});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(session.state(), DtlsState::handshaking);
    EXPECT_TRUE(session.take_outgoing().empty());
}

TEST(DtlsSession, PeerCloseNotifyClosesTheSession) {
    const auto identity = make_identity();
    DtlsClient client;
    auto session = make_session(identity, client.fingerprint());
    pump(client, session);
    ASSERT_EQ(session.state(), DtlsState::connected);
    SSL_shutdown(client.ssl());
    for (const auto& datagram : client.take_outgoing()) ASSERT_TRUE(session.receive(datagram));
    EXPECT_EQ(session.state(), DtlsState::closed);
    EXPECT_FALSE(session.send(bytes_of("late")));
}

TEST(DtlsSession, RetransmitsItsFlightWhenTheTimerExpires) {
    const auto identity = make_identity();
    DtlsClient client;
    auto session = make_session(identity, client.fingerprint());
    EXPECT_FALSE(session.next_timeout());

    for (const auto& datagram : client.step()) ASSERT_TRUE(session.receive(datagram));
    const auto flight = session.take_outgoing();
    ASSERT_FALSE(flight.empty());
    const auto timeout = session.next_timeout();
    ASSERT_TRUE(timeout);
    EXPECT_GT(*timeout, std::chrono::milliseconds(0));
    EXPECT_LE(*timeout, std::chrono::seconds(1));

    // Early: nothing to resend.
    ASSERT_TRUE(session.on_timeout());
    EXPECT_TRUE(session.take_outgoing().empty());

    std::this_thread::sleep_for(*timeout + std::chrono::milliseconds(20));
    ASSERT_TRUE(session.on_timeout());
    const auto resent = session.take_outgoing();
    EXPECT_EQ(total_bytes(resent), total_bytes(flight));

    // The retransmitted flight still completes the handshake.
    std::vector<Datagram> to_session;
    for (const auto& datagram : resent)
        for (auto& reply : client.deliver(datagram)) to_session.push_back(std::move(reply));
    for (const auto& datagram : to_session) ASSERT_TRUE(session.receive(datagram));
    for (const auto& datagram : session.take_outgoing()) client.deliver(datagram);
    EXPECT_EQ(session.state(), DtlsState::connected) << fmt::format("{:#}", session.failure());
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(session.next_timeout());
}

}  // namespace
}  // namespace wsbridge
