/*
 * Builds the TLS credentials a QUIC server presents, either from a fresh self-signed P-256
 * certificate or from a PEM chain and key on disk. Both routes end alike: key and chain are paired
 * in a credentials object, the leaf is exported as DER, and the constructor hashes that DER.
 * GnuTLS objects sit in owning handles while a later step can still fail, so an early return frees
 * them. release() finally hands the credentials to the QuicIdentity, whose destructor frees them.
 */
#include "quic/quic_identity.hpp"

#include "quic/gnutls_handles.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace wsbridge {
namespace {

using Clock = std::chrono::system_clock;

ErrorChain gnutls_error(std::string step, int code) {
    return ErrorChain(gnutls::error_text(code)).context(std::move(step));
}

Result<gnutls::PrivateKeyPtr> generate_p256_key() {
    gnutls_x509_privkey_t raw = nullptr;
    if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return gnutls_error("make QUIC key", rc);
    gnutls::PrivateKeyPtr key(raw);
    // The bits argument carries a curve here, not a size: GNUTLS_CURVE_TO_BITS encodes secp256r1
    // so that GnuTLS uses exactly that curve.
    int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc < 0) return gnutls_error("make QUIC key", rc);
    return key;
}

// Serial numbers are positive and at most 20 bytes; 16 random ones will do.
int set_random_serial(gnutls_x509_crt_t certificate) {
    std::array<std::uint8_t, 16> serial{};
    if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); rc < 0) return rc;
    // DER integers are signed, so the top bit is cleared to keep the serial positive; the lowest
    // bit is then set so the first byte is never zero. A random 0x80 becomes 0x00 and then 0x01,
    // while 0xff becomes 0x7f and stays there.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    return gnutls_x509_crt_set_serial(certificate, serial.data(), serial.size());
}

Result<gnutls::CertificatePtr> self_sign(gnutls_x509_privkey_t key, Clock::time_point not_before,
                                         Clock::time_point not_after) {
    gnutls_x509_crt_t raw = nullptr;
    if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return gnutls_error("make QUIC certificate", rc);
    gnutls::CertificatePtr certificate(raw);
    const char* error_position = nullptr;
    // Each step runs only while rc is non-negative, so the first failure skips the rest and its
    // code reaches the single check at the end. Version 3 is needed for the extensions set below.
    int rc = gnutls_x509_crt_set_version(raw, 3);
    if (rc >= 0) rc = set_random_serial(raw);
    if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(raw, Clock::to_time_t(not_before));
    if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(raw, Clock::to_time_t(not_after));
    if (rc >= 0) rc = gnutls_x509_crt_set_dn(raw, "CN=quillmere-wsbridge", &error_position);
    if (rc >= 0) rc = gnutls_x509_crt_set_key(raw, key);
    // Marks the certificate as not a CA (0) and sets no path length (-1).
    if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(raw, 0, -1);
    if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(raw, GNUTLS_KEY_DIGITAL_SIGNATURE);
    // Signing comes last because the signature covers every field set above. The certificate is
    // its own issuer, hence raw twice.
    if (rc >= 0) rc = gnutls_x509_crt_sign2(raw, raw, key, GNUTLS_DIG_SHA256, 0);
    if (rc < 0) return gnutls_error("make QUIC certificate", rc);
    return certificate;
}

Result<std::vector<std::uint8_t>> der_of(gnutls_x509_crt_t certificate) {
    gnutls_datum_t der{};
    if (int rc = gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &der); rc < 0) {
        return gnutls_error("export QUIC certificate", rc);
    }
    // GnuTLS allocated der.data, so the bytes are copied out before gnutls_free() releases it.
    std::vector<std::uint8_t> bytes(der.data, der.data + der.size);
    gnutls_free(der.data);
    return bytes;
}

// Expects the chain leaf first, with the key belonging to that leaf. Both callers drop their own
// key and certificate handles when they return, while the credentials live on in the QuicIdentity.
Result<gnutls::CredentialsPtr> make_credentials(gnutls_x509_crt_t* chain, unsigned chain_length,
                                                gnutls_x509_privkey_t key) {
    gnutls_certificate_credentials_t raw = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) return gnutls_error("make QUIC credentials", rc);
    gnutls::CredentialsPtr credentials(raw);
    // GnuTLS refuses a key that does not match the certificate here.
    if (int rc = gnutls_certificate_set_x509_key(raw, chain, chain_length, key); rc < 0) {
        return gnutls_error("pair QUIC certificate and key", rc);
    }
    return credentials;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // errno is read straight after the failed open, before another call can overwrite it.
    if (!in.is_open()) return ErrorChain::from(std::error_code(errno, std::system_category()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return ErrorChain("cannot read the file");
    return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// Borrows the text without copying it, so the string must outlive the datum and stay unchanged.
// The casts are there because gnutls_datum_t holds a non-const pointer, even for input that is
// only read.
gnutls_datum_t datum_of(const std::string& text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned>(text.size())};
}

// The certificates of a PEM file, leaf first.
struct CertificateChain {
    gnutls_x509_crt_t* certificates = nullptr;
    unsigned length = 0;

    CertificateChain() = default;
    // Copying is ruled out because two owners would free the same handles twice.
    CertificateChain(const CertificateChain&) = delete;
    CertificateChain& operator=(const CertificateChain&) = delete;
    // The certificates go before the array that holds their handles. A chain that was never filled
    // has length 0 and a null array, so nothing is released.
    ~CertificateChain() {
        for (unsigned i = 0; i < length; ++i) gnutls_x509_crt_deinit(certificates[i]);
        gnutls_free(certificates);
    }
};

// Errors leave here without a path; load() adds the file name. The same holds for import_key().
Result<void> import_chain(CertificateChain& chain, const std::string& pem) {
    const gnutls_datum_t data = datum_of(pem);
    int rc = gnutls_x509_crt_list_import2(&chain.certificates, &chain.length, &data, GNUTLS_X509_FMT_PEM, 0);
    if (rc < 0) return ErrorChain(gnutls::error_text(rc));
    if (chain.length == 0) return ErrorChain("no certificate in the file");
    return {};
}

Result<gnutls::PrivateKeyPtr> import_key(const std::string& pem) {
    gnutls_x509_privkey_t raw = nullptr;
    if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return ErrorChain(gnutls::error_text(rc));
    gnutls::PrivateKeyPtr key(raw);
    const gnutls_datum_t data = datum_of(pem);
    // No password is given, so an encrypted key file is not decrypted.
    if (int rc = gnutls_x509_privkey_import2(raw, &data, GNUTLS_X509_FMT_PEM, nullptr, 0); rc < 0) {
        return ErrorChain(gnutls::error_text(rc));
    }
    return key;
}

}  // namespace

// Takes ownership of the credentials. The hash is computed over certificate_der_, not over der,
// which has already been moved from by the time the body runs.
QuicIdentity::QuicIdentity(gnutls_certificate_credentials_t credentials, std::vector<std::uint8_t> der,
                           Clock::time_point not_after)
    : credentials_(credentials), certificate_der_(std::move(der)), not_after_(not_after) {
    gnutls_hash_fast(GNUTLS_DIG_SHA256, certificate_der_.data(), certificate_der_.size(), certificate_hash_.data());
}

QuicIdentity::~QuicIdentity() {
    gnutls_certificate_free_credentials(credentials_);
}

Result<std::shared_ptr<const QuicIdentity>> QuicIdentity::generate() {
    return generate(Clock::now());
}

Result<std::shared_ptr<const QuicIdentity>> QuicIdentity::generate(Clock::time_point now) {
    // The lifetime counts from the backdated start, not from now: made on the 1st at 12:00, the
    // certificate is valid from 11:00 that day until the 14th at 11:00, which leaves 12 days and
    // 23 hours of use.
    const auto not_before = now - GENERATED_BACKDATE;
    const auto not_after = not_before + GENERATED_LIFETIME;
    auto key = generate_p256_key();
    if (!key) return key.error();
    auto certificate = self_sign(key->get(), not_before, not_after);
    if (!certificate) return certificate.error();
    auto der = der_of(certificate->get());
    if (!der) return der.error();
    gnutls_x509_crt_t chain[] = {certificate->get()};
    auto credentials = make_credentials(chain, 1, key->get());
    if (!credentials) return credentials.error();
    // The certificate's validity as encoded (whole seconds), not the request.
    const auto encoded_not_after = Clock::from_time_t(gnutls_x509_crt_get_expiration_time(certificate->get()));
    return std::shared_ptr<const QuicIdentity>(
        new QuicIdentity(credentials->release(), std::move(*der), encoded_not_after));
}

Result<std::shared_ptr<const QuicIdentity>> QuicIdentity::load(const std::filesystem::path& certificate_file,
                                                               const std::filesystem::path& key_file) {
    const auto certificate_step = fmt::format("load TLS certificate {}", certificate_file.string());
    const auto key_step = fmt::format("load TLS key {}", key_file.string());
    auto certificate_pem = read_file(certificate_file);
    if (!certificate_pem) return certificate_pem.error().context(certificate_step);
    CertificateChain chain;
    if (auto imported = import_chain(chain, *certificate_pem); !imported) {
        return imported.error().context(certificate_step);
    }
    auto key_pem = read_file(key_file);
    if (!key_pem) return key_pem.error().context(key_step);
    auto key = import_key(*key_pem);
    if (!key) return key.error().context(key_step);
    // The whole chain goes in, so a handshake can present the intermediates too. A failure is
    // reported under the key file, since a key that does not fit the certificate shows up only
    // here.
    auto credentials = make_credentials(chain.certificates, chain.length, key->get());
    if (!credentials) return credentials.error().context(key_step);
    // Only the leaf, at index 0, supplies the DER, the hash and the expiry. Import has already
    // refused an empty chain, so the index is valid.
    auto der = der_of(chain.certificates[0]);
    if (!der) return der.error().context(certificate_step);
    const auto not_after = Clock::from_time_t(gnutls_x509_crt_get_expiration_time(chain.certificates[0]));
    return std::shared_ptr<const QuicIdentity>(new QuicIdentity(credentials->release(), std::move(*der), not_after));
}

}  // namespace wsbridge
