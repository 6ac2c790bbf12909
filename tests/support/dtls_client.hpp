#pragma once

// A browser stand-in for the DTLS tests: an OpenSSL DTLS client with its own
// certificate, and the loop that passes datagrams between it and a session.

#include "webrtc/dtls_session.hpp"
#include "webrtc/openssl_handles.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace wsbridge {

inline CertificateFingerprint sha256_of_der(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    CertificateFingerprint digest{};
    unsigned int digest_size = 0;
    EXPECT_EQ(EVP_Digest(der, static_cast<std::size_t>(size), digest.data(), &digest_size, EVP_sha256(), nullptr), 1);
    OPENSSL_free(der);
    return digest;
}

// The lengths of the DTLS records a datagram holds, or empty when its bytes
// are not whole records (13-byte header, length in the last two bytes).
inline std::vector<std::size_t> record_lengths(const Datagram& datagram) {
    std::vector<std::size_t> lengths;
    std::size_t at = 0;
    while (at < datagram.size()) {
        if (datagram.size() - at < 13) return {};
        const std::size_t length = (std::size_t{datagram[at + 11]} << 8) | datagram[at + 12];
        if (datagram.size() - at - 13 < length) return {};
        lengths.push_back(length);
        at += 13 + length;
    }
    return lengths;
}

// A browser stand-in: an OpenSSL DTLS client with its own self-signed P-256
// certificate, over memory BIOs. Its memory BIO keeps no datagram
// boundaries, so what it writes is cut back into one record per datagram.
class DtlsClient {
public:
    explicit DtlsClient(bool with_certificate = true) {
        context_.reset(SSL_CTX_new(DTLS_client_method()));
        SSL_CTX_set_min_proto_version(context_.get(), DTLS1_2_VERSION);
        // The client checks the bridge by fingerprint too: accept any chain here.
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        if (with_certificate) add_certificate();
        ssl_.reset(SSL_new(context_.get()));
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        BIO_set_mem_eof_return(out_, -1);
        SSL_set_bio(ssl_.get(), in_, out_);
        SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(ssl_.get(), DTLS_MTU);
        SSL_set_connect_state(ssl_.get());
    }

    const CertificateFingerprint& fingerprint() const { return fingerprint_; }
    SSL* ssl() const { return ssl_.get(); }
    bool connected() const { return SSL_is_init_finished(ssl_.get()) == 1; }

    // Handles one datagram from the bridge; returns the datagrams to send.
    std::vector<Datagram> deliver(const Datagram& datagram) {
        BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
        return step();
    }

    // Moves the handshake on, or reads application data once connected;
    // returns the datagrams to send.
    std::vector<Datagram> step() {
        if (!connected()) {
            SSL_do_handshake(ssl_.get());
        } else {
            std::array<std::uint8_t, 16384> buffer{};
            int size = 0;
            while ((size = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()))) > 0)
                received.emplace_back(buffer.begin(), buffer.begin() + size);
        }
        ERR_clear_error();
        return take_outgoing();
    }

    std::vector<Datagram> write(const Datagram& payload) {
        EXPECT_EQ(SSL_write(ssl_.get(), payload.data(), static_cast<int>(payload.size())),
                  static_cast<int>(payload.size()));
        return take_outgoing();
    }

    // Everything written since the last call, one record per datagram.
    std::vector<Datagram> take_outgoing() {
        Datagram pending(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
        if (!pending.empty()) BIO_read(out_, pending.data(), static_cast<int>(pending.size()));
        std::vector<Datagram> datagrams;
        std::size_t at = 0;
        for (const std::size_t length : record_lengths(pending)) {
            datagrams.emplace_back(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                   pending.begin() + static_cast<std::ptrdiff_t>(at + 13 + length));
            at += 13 + length;
        }
        return datagrams;
    }

    std::vector<Datagram> received;

private:
    void add_certificate() {
        openssl::KeyPtr key(EVP_EC_gen(SN_X9_62_prime256v1));
        openssl::CertificatePtr certificate(X509_new());
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
        X509_NAME* name = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("browser"), -1, -1,
                                   0);
        X509_set_issuer_name(certificate.get(), name);
        X509_set_pubkey(certificate.get(), key.get());
        ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
        ASSERT_EQ(SSL_CTX_use_certificate(context_.get(), certificate.get()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(context_.get(), key.get()), 1);
        fingerprint_ = sha256_of_der(certificate.get());
    }

    openssl::ContextPtr context_;
    openssl::SslPtr ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    CertificateFingerprint fingerprint_{};
};

// Datagrams both ways until neither side has any to send; returns every
// datagram the session sent.
inline std::vector<Datagram> pump(DtlsClient& client, DtlsSession& session) {
    std::vector<Datagram> sent;
    auto to_session = client.step();
    for (int round = 0; round < 20; ++round) {
        for (const auto& datagram : to_session) (void)session.receive(datagram);
        auto to_client = session.take_outgoing();
        if (to_session.empty() && to_client.empty()) break;
        to_session.clear();
        for (const auto& datagram : to_client) {
            sent.push_back(datagram);
            for (auto& reply : client.deliver(datagram)) to_session.push_back(std::move(reply));
        }
    }
    return sent;
}

inline DtlsIdentity make_identity() {
    auto identity = DtlsIdentity::generate();
    EXPECT_TRUE(identity) << fmt::format("{:#}", identity.error());
    return std::move(*identity);
}

}  // namespace wsbridge
