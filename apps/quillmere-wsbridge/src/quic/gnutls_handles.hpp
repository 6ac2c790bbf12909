#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>

// Owning handles for the GnuTLS objects the QUIC layer makes, and the
// library's wording of an error code.
namespace wsbridge::gnutls {

struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
};
struct CertificateDeleter {
    void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct PrivateKeyDeleter {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct SessionDeleter {
    void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
struct PriorityDeleter {
    void operator()(gnutls_priority_t p) const { gnutls_priority_deinit(p); }
};

using CredentialsPtr = std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>;
using CertificatePtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeleter>;
using PrivateKeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivateKeyDeleter>;
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;
using PriorityPtr = std::unique_ptr<std::remove_pointer_t<gnutls_priority_t>, PriorityDeleter>;

inline std::string error_text(int code) {
    return gnutls_strerror(code);
}

// What QUIC's TLS 1.3 allows, without the middlebox compatibility mode
// (QUIC carries no ChangeCipherSpec).
inline constexpr char QUIC_PRIORITY[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

}  // namespace wsbridge::gnutls
