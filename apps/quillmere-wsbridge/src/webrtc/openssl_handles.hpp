#pragma once

// Owning pointers for the OpenSSL objects the code makes itself, each freed
// by its library's own function.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace wsbridge::openssl {

template <auto Free>
struct Freer {
    template <class T>
    void operator()(T* object) const { Free(object); }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Freer<X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using ContextPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL_free>>;

}  // namespace wsbridge::openssl
