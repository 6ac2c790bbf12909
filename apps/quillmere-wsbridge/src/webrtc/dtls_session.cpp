#include "webrtc/dtls_session.hpp"

#include "base/text_syntax.hpp"
#include "webrtc/openssl_handles.hpp"
#include "webrtc/sdp.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <utility>

namespace wsbridge {

namespace {

using openssl::BignumPtr;
using openssl::CertificatePtr;
using openssl::ContextPtr;
using openssl::KeyPtr;

constexpr unsigned char COMMON_NAME[] = "quillmere-wsbridge";
// The certificate lives as long as the process; the margin before now
// absorbs a peer whose clock is behind.
constexpr long VALIDITY_SECONDS = 30L * 24 * 60 * 60;
// ECDHE with an AEAD only: what browsers offer first, and forward secret.
constexpr char CIPHERS[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr std::size_t MAX_RECORD_PLAINTEXT = 16384;  // RFC 6347 via RFC 5246 6.2.1

constexpr std::size_t RECORD_HEADER_BYTES = 13;  // RFC 6347 4.1
// The shortest record of a later epoch a peer sends before the handshake
// ends: its Finished (12-byte message header, 12 bytes of verify data)
// sealed with a 16-byte tag at least.
constexpr std::size_t MIN_FINISHED_RECORD = 12 + 12 + 16;

constexpr char FINGERPRINT_MISMATCH[] = "DTLS peer certificate fingerprint does not match the offer";

// Drains this thread's OpenSSL error queue into one line, so that a later
// failure does not report this one's causes.
std::string openssl_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        if (!text.empty()) text += "; ";
        text += reason ? reason : fmt::format("OpenSSL error {:#x}", code);
    }
    return text.empty() ? std::string("OpenSSL gave no reason") : text;
}

ErrorChain openssl_error(std::string step) {
    return ErrorChain(openssl_errors()).context(std::move(step));
}

// The same for a failed SSL call: SSL_ERROR_SYSCALL may leave the queue
// empty, and then the code is all there is to go on.
ErrorChain openssl_error(int ssl_error, std::string step) {
    if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return ErrorChain("OpenSSL stopped without a reason (SSL_ERROR_SYSCALL)").context(std::move(step));
    return openssl_error(std::move(step));
}

ErrorChain fingerprint_mismatch(const CertificateFingerprint& offered, const CertificateFingerprint& presented) {
    return ErrorChain(fmt::format("the offer has {}, the peer presented {}", format_fingerprint(offered),
                                  format_fingerprint(presented)))
        .context(FINGERPRINT_MISMATCH);
}

Result<std::vector<std::uint8_t>> der_of(X509* certificate) {
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0) return openssl_error("encode the certificate as DER");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_X509(certificate, &out) != size) return openssl_error("encode the certificate as DER");
    return der;
}

Result<CertificateFingerprint> fingerprint_of(X509* certificate) {
    auto der = der_of(certificate);
    if (!der) return der.error();
    return certificate_fingerprint(*der);
}

// 16 random bytes, positive, with the top bits set so that the encoding
// always keeps all 16 (RFC 5280 allows up to 20).
Result<void> set_random_serial(X509* certificate) {
    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return openssl_error("draw the serial number");
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);
    BignumPtr number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)))
        return openssl_error("set the serial number");
    return {};
}

Result<CertificatePtr> self_signed(EVP_PKEY* key) {
    CertificatePtr certificate(X509_new());
    if (!certificate) return openssl_error("allocate the certificate");
    if (auto serial = set_random_serial(certificate.get()); !serial) return serial.error();
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const bool filled = X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
                        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -VALIDITY_SECONDS) != nullptr &&
                        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), VALIDITY_SECONDS) != nullptr &&
                        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, COMMON_NAME, -1, -1, 0) == 1 &&
                        X509_set_issuer_name(certificate.get(), name) == 1 &&
                        X509_set_pubkey(certificate.get(), key) == 1;
    if (!filled) return openssl_error("fill in the certificate");
    if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) return openssl_error("sign the certificate");
    return certificate;
}

// Whether a datagram that arrives during the handshake holds a record of a
// later epoch too short to be a Finished. No peer sends one, and OpenSSL 3.0
// keeps it for when that epoch starts, then gives up on the handshake over
// it: one forged datagram would end the session.
bool holds_forged_next_epoch_record(std::span<const std::uint8_t> datagram) {
    while (datagram.size() >= RECORD_HEADER_BYTES) {
        const unsigned epoch = read_be16(datagram, 3);
        const std::size_t length = read_be16(datagram, 11);
        if (epoch != 0 && length < MIN_FINISHED_RECORD) return true;
        datagram = datagram.subspan(std::min(datagram.size(), RECORD_HEADER_BYTES + length));
    }
    return false;
}

// What the verify callback checks the peer's certificate against.
struct PeerCheck {
    CertificateFingerprint expected{};
    std::optional<CertificateFingerprint> mismatched;  // what the peer presented instead
};

// Accepts any chain, self-signed included: trust comes from the leaf's
// fingerprint, which must be the one the offer announced. Rejecting here
// stops the handshake before the bridge's Finished, so the peer never sees
// a connection.
int verify_peer(int, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl ? static_cast<PeerCheck*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    if (!check || !leaf) return 0;
    auto presented = fingerprint_of(leaf);
    if (!presented) return 0;
    if (*presented == check->expected) return 1;
    check->mismatched = *presented;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

Result<ContextPtr> server_context(EVP_PKEY* key, X509* certificate) {
    ContextPtr context(SSL_CTX_new(DTLS_server_method()));
    if (!context) return openssl_error("create the DTLS server context");
    SSL_CTX* handle = context.get();
    if (SSL_CTX_set_min_proto_version(handle, DTLS1_2_VERSION) != 1) return openssl_error("require DTLS 1.2 at least");
    if (SSL_CTX_set_cipher_list(handle, CIPHERS) != 1) return openssl_error("set the DTLS ciphers");
    // No cookie exchange: ICE has already checked that the peer owns its
    // address. No MTU query: there is no socket behind the BIO.
    SSL_CTX_set_options(handle, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                    SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(handle, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate(handle, certificate) != 1 || SSL_CTX_use_PrivateKey(handle, key) != 1 ||
        SSL_CTX_check_private_key(handle) != 1)
        return openssl_error("load the DTLS certificate and key");
    SSL_CTX_set_verify(handle, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
    return context;
}

// The BIO under a session: each write is one datagram to send; a read hands
// over the one datagram being received, whole, as a UDP socket would.
struct DatagramPipe {
    std::optional<std::span<const std::uint8_t>> incoming;
    std::vector<Datagram> outgoing;
};

int pipe_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (size < 0) return -1;
    auto* pipe = static_cast<DatagramPipe*>(BIO_get_data(bio));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    pipe->outgoing.emplace_back(bytes, bytes + size);
    return size;
}

// A buffer shorter than the datagram loses the rest, as with recv().
int pipe_read(BIO* bio, char* out, int capacity) {
    BIO_clear_retry_flags(bio);
    auto* pipe = static_cast<DatagramPipe*>(BIO_get_data(bio));
    if (!pipe->incoming || capacity < 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const std::size_t size = std::min(pipe->incoming->size(), static_cast<std::size_t>(capacity));
    std::copy_n(pipe->incoming->data(), size, reinterpret_cast<std::uint8_t*>(out));
    pipe->incoming.reset();
    return static_cast<int>(size);
}

long pipe_ctrl(BIO*, int command, long, void*) {
    // Writes are whole datagrams already; everything else (MTU queries,
    // peer addresses, timers) has no meaning without a socket.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int pipe_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once and kept for the life of the process, as OpenSSL's own are.
const BIO_METHOD* datagram_pipe_method() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wsbridge datagram pipe");
        if (made) {
            BIO_meth_set_write(made, pipe_write);
            BIO_meth_set_read(made, pipe_read);
            BIO_meth_set_ctrl(made, pipe_ctrl);
            BIO_meth_set_create(made, pipe_create);
        }
        return made;
    }();
    return method;
}

}  // namespace

DtlsIdentity::DtlsIdentity(std::shared_ptr<SSL_CTX> context, std::vector<std::uint8_t> der,
                           CertificateFingerprint fingerprint)
    : context_(std::move(context)), certificate_der_(std::move(der)), fingerprint_(fingerprint) {}

Result<DtlsIdentity> DtlsIdentity::generate() {
    KeyPtr key(EVP_EC_gen(SN_X9_62_prime256v1));
    if (!key) return openssl_error("generate the DTLS key (ECDSA P-256)");
    auto certificate = self_signed(key.get());
    if (!certificate) return certificate.error().context("make the DTLS certificate");
    auto der = der_of(certificate->get());
    if (!der) return der.error().context("make the DTLS certificate");
    auto fingerprint = certificate_fingerprint(*der);
    if (!fingerprint) return fingerprint.error().context("fingerprint the DTLS certificate");
    auto context = server_context(key.get(), certificate->get());
    if (!context) return context.error();
    return DtlsIdentity(std::shared_ptr<SSL_CTX>(std::move(*context)), std::move(*der), *fingerprint);
}

struct DtlsSession::State {
    DatagramPipe pipe;
    PeerCheck check;
    DtlsState state = DtlsState::handshaking;
    ErrorChain failure;
    openssl::SslPtr ssl;  // last, so it goes first: it points at the pipe and the check
};

DtlsSession::DtlsSession(std::unique_ptr<State> session) : session_(std::move(session)) {}
DtlsSession::DtlsSession(DtlsSession&&) noexcept = default;
DtlsSession& DtlsSession::operator=(DtlsSession&&) noexcept = default;
DtlsSession::~DtlsSession() = default;

Result<DtlsSession> DtlsSession::create(const DtlsIdentity& identity, const CertificateFingerprint& expected_peer) {
    ERR_clear_error();
    auto session = std::make_unique<State>();
    session->check.expected = expected_peer;
    const BIO_METHOD* method = datagram_pipe_method();
    if (!method) return openssl_error("create the datagram BIO method");
    session->ssl.reset(SSL_new(identity.context()));
    if (!session->ssl) return openssl_error("create the DTLS session");
    SSL* ssl = session->ssl.get();
    BIO* bio = BIO_new(method);
    if (!bio) return openssl_error("create the DTLS session's BIO");
    BIO_set_data(bio, &session->pipe);
    SSL_set_bio(ssl, bio, bio);  // one BIO both ways; the session owns it
    SSL_set_app_data(ssl, &session->check);
    if (SSL_set_mtu(ssl, DTLS_MTU) <= 0) return openssl_error(fmt::format("set the DTLS MTU to {}", DTLS_MTU));
    SSL_set_accept_state(ssl);
    return DtlsSession(std::move(session));
}

Result<std::vector<Datagram>> DtlsSession::receive(std::span<const std::uint8_t> datagram) {
    State& session = *session_;
    if (session.state == DtlsState::failed) return session.failure;
    // An empty datagram carries nothing, and a zero-byte read would look
    // like the end of the stream to the library.
    if (session.state == DtlsState::closed || datagram.empty()) return std::vector<Datagram>{};
    // Dropped as DTLS drops any record it cannot use.
    if (session.state == DtlsState::handshaking && holds_forged_next_epoch_record(datagram))
        return std::vector<Datagram>{};
    session.pipe.incoming = datagram;
    auto records = drive();
    session.pipe.incoming.reset();
    return records;
}

Result<std::vector<Datagram>> DtlsSession::drive() {
    ERR_clear_error();
    if (session_->state == DtlsState::handshaking) {
        SSL* ssl = session_->ssl.get();
        const int result = SSL_do_handshake(ssl);
        if (result != 1) {
            const int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return std::vector<Datagram>{};  // waits for the peer's next flight
            }
            if (session_->check.mismatched)
                return fail(fingerprint_mismatch(session_->check.expected, *session_->check.mismatched));
            return fail(openssl_error(error, "DTLS handshake"));
        }
        if (auto finished = finish_handshake(); !finished) return finished.error();
    }
    // The datagram that completes the handshake may carry application
    // records after the Finished.
    return read_records();
}

// The verify callback has already compared the fingerprint; this is the
// last word before any application data is accepted, in case a handshake
// ever completes without the callback (a resumed session, say).
Result<void> DtlsSession::finish_handshake() {
    X509* peer = SSL_get0_peer_certificate(session_->ssl.get());
    if (!peer) return fail(ErrorChain("DTLS peer presented no certificate"));
    auto presented = fingerprint_of(peer);
    if (!presented) return fail(presented.error().context("fingerprint the DTLS peer's certificate"));
    if (*presented != session_->check.expected) return fail(fingerprint_mismatch(session_->check.expected, *presented));
    session_->state = DtlsState::connected;
    return {};
}

Result<std::vector<Datagram>> DtlsSession::read_records() {
    SSL* ssl = session_->ssl.get();
    std::vector<Datagram> records;
    // Left uninitialised: SSL_read writes what it returns, and clearing 16 KiB
    // for every datagram was most of a record's cost.
    std::array<std::uint8_t, MAX_RECORD_PLAINTEXT> buffer;
    for (;;) {
        const int size = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (size > 0) {
            records.emplace_back(buffer.begin(), buffer.begin() + size);
            // The datagram taken and no record of it left: another read would
            // only say so, at the cost of a whole call into the library.
            if (!session_->pipe.incoming && SSL_has_pending(ssl) == 0) return records;
            continue;
        }
        const int error = SSL_get_error(ssl, size);
        switch (error) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                ERR_clear_error();
                return records;
            case SSL_ERROR_ZERO_RETURN:
                session_->state = DtlsState::closed;
                return records;
            default:
                return fail(openssl_error(error, "read DTLS application data"));
        }
    }
}

Result<void> DtlsSession::send(std::span<const std::uint8_t> payload) {
    if (session_->state != DtlsState::connected) return ErrorChain("DTLS session is not connected");
    if (payload.empty() || payload.size() > MAX_RECORD_PLAINTEXT)
        return ErrorChain(
            fmt::format("DTLS application datagram of {} bytes (1 to {})", payload.size(), MAX_RECORD_PLAINTEXT));
    ERR_clear_error();
    const int size = static_cast<int>(payload.size());
    if (SSL_write(session_->ssl.get(), payload.data(), size) != size)
        return fail(openssl_error("write DTLS application data"));
    return {};
}

std::vector<Datagram> DtlsSession::take_outgoing() {
    return std::exchange(session_->pipe.outgoing, {});
}

std::optional<std::chrono::milliseconds> DtlsSession::next_timeout() const {
    timeval left{};
    if (session_->state != DtlsState::handshaking || DTLSv1_get_timeout(session_->ssl.get(), &left) != 1)
        return std::nullopt;
    // Rounded up: a loop that sleeps this long finds the timer expired.
    return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::seconds(left.tv_sec) +
                                                        std::chrono::microseconds(left.tv_usec));
}

Result<void> DtlsSession::on_timeout() {
    if (session_->state == DtlsState::failed) return session_->failure;
    if (session_->state != DtlsState::handshaking) return {};
    ERR_clear_error();
    if (DTLSv1_handle_timeout(session_->ssl.get()) < 0) return fail(openssl_error("retransmit the DTLS flight"));
    return {};
}

DtlsState DtlsSession::state() const {
    return session_->state;
}

const ErrorChain& DtlsSession::failure() const {
    return session_->failure;
}

int DtlsSession::protocol_version() const {
    return session_->state == DtlsState::handshaking ? 0 : SSL_version(session_->ssl.get());
}

ErrorChain DtlsSession::fail(ErrorChain error) {
    ERR_clear_error();  // what the error has not taken must not reach the thread's next OpenSSL call
    session_->state = DtlsState::failed;
    session_->failure = error;
    return error;
}

}  // namespace wsbridge
