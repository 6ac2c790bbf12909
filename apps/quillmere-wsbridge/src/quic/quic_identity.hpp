#pragma once

#include "base/error.hpp"

#include <gnutls/gnutls.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

// The QUIC server's certificate and key, in the GnuTLS credentials every
// connection's handshake uses.
namespace wsbridge {

using CertificateHash = std::array<std::uint8_t, 32>;  // SHA-256 of a certificate's DER

// Immutable once made. Connections hold it by shared_ptr, so a replacement
// (made before the old one expires) serves new connections while the open
// ones keep theirs. Making one is cheap (a P-256 key and one signature).
class QuicIdentity {
public:
    // Browsers accept a certificate named by its hash (serverCertificateHashes)
    // only when it is valid for at most 14 days.
    static constexpr std::chrono::hours GENERATED_LIFETIME{13 * 24};
    // notBefore lies this far in the past, for clients whose clock is behind.
    static constexpr std::chrono::hours GENERATED_BACKDATE{1};

    // A fresh ECDSA P-256 key and a self-signed certificate, valid from
    // now - GENERATED_BACKDATE for GENERATED_LIFETIME.
    static Result<std::shared_ptr<const QuicIdentity>> generate();
    static Result<std::shared_ptr<const QuicIdentity>> generate(std::chrono::system_clock::time_point now);

    // A PEM certificate (its chain may follow) and its PEM key; errors name
    // the file at fault: "load TLS certificate {path}" or "load TLS key {path}".
    static Result<std::shared_ptr<const QuicIdentity>> load(const std::filesystem::path& certificate_file,
                                                            const std::filesystem::path& key_file);

    QuicIdentity(const QuicIdentity&) = delete;
    QuicIdentity& operator=(const QuicIdentity&) = delete;
    ~QuicIdentity();

    gnutls_certificate_credentials_t credentials() const { return credentials_; }
    // The leaf certificate: its DER and the SHA-256 a browser is given.
    const std::vector<std::uint8_t>& certificate_der() const { return certificate_der_; }
    const CertificateHash& certificate_hash() const { return certificate_hash_; }
    std::chrono::system_clock::time_point not_after() const { return not_after_; }

private:
    QuicIdentity(gnutls_certificate_credentials_t credentials, std::vector<std::uint8_t> der,
                 std::chrono::system_clock::time_point not_after);

    gnutls_certificate_credentials_t credentials_;  // owned
    std::vector<std::uint8_t> certificate_der_;
    CertificateHash certificate_hash_{};
    std::chrono::system_clock::time_point not_after_;
};

}  // namespace wsbridge
