#include "io/tls_identity.hpp"

#include <openssl/ssl.h>

#include <string_view>

namespace wsbridge {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

constexpr unsigned char HTTP_1_1[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// ALPN: the upgrade is HTTP/1.1. A client that offers other protocols only is
// served without ALPN, as it would be by a server that does not speak it.
int select_http_1_1(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                    unsigned int offered_length, void*) {
    for (unsigned i = 0; i < offered_length;) {
        const unsigned length = offered[i];
        const unsigned char* name = offered + i + 1;
        if (i + 1 + length > offered_length) break;
        if (std::string_view(reinterpret_cast<const char*>(name), length) ==
            std::string_view(reinterpret_cast<const char*>(HTTP_1_1), sizeof HTTP_1_1)) {
            *out = name;
            *out_length = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// TLS 1.2 and 1.3 only, with the library's default ciphers; no renegotiation
// and no compression.
Result<std::shared_ptr<ssl::context>> server_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    auto* handle = context->native_handle();
    if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1)
        return ErrorChain("OpenSSL refused TLS 1.2 as the lowest version");
    SSL_CTX_set_options(handle, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_alpn_select_cb(handle, select_http_1_1, nullptr);
    return context;
}

Result<std::shared_ptr<ssl::context>> read_pair(const TlsFiles& files) {
    auto context = server_context();
    if (!context) return context.error();
    boost::system::error_code ec;
    (*context)->use_certificate_chain_file(files.certificate, ec);
    if (ec) return ErrorChain::from(ec).context(fmt::format("load TLS certificate {}", files.certificate));
    (*context)->use_private_key_file(files.key, ssl::context::pem, ec);
    if (ec) return ErrorChain::from(ec).context(fmt::format("load TLS key {}", files.key));
    if (SSL_CTX_check_private_key((*context)->native_handle()) != 1)
        return ErrorChain(fmt::format("the key does not match the certificate {}", files.certificate))
            .context(fmt::format("load TLS key {}", files.key));
    return *context;
}

}  // namespace

TlsIdentity::TlsIdentity(TlsFiles files, std::shared_ptr<ssl::context> context)
    : files_(std::move(files)), current_(std::move(context)) {}

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::load(const TlsFiles& files) {
    auto context = read_pair(files);
    if (!context) return context.error();
    return std::unique_ptr<TlsIdentity>(new TlsIdentity(files, std::move(*context)));
}

Result<void> TlsIdentity::reload() {
    auto context = read_pair(files_);
    if (!context) return context.error();
    std::lock_guard lock(mutex_);
    current_ = std::move(*context);
    return {};
}

std::shared_ptr<ssl::context> TlsIdentity::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace wsbridge
