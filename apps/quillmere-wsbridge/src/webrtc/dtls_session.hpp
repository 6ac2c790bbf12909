#pragma once

#include "base/error.hpp"
#include "webrtc/webrtc_types.hpp"

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The DTLS server side of one WebRTC peer connection, without I/O: the caller
// hands in the datagrams that arrive and sends the ones that come out. The
// browser's certificate is self-signed; it is trusted because its SHA-256
// matches the fingerprint of the offer, which came over the authenticated
// signalling session.
namespace wsbridge {

// The largest handshake datagram the bridge sends: below the path MTU of
// tunnels and mobile links, as browsers keep theirs.
inline constexpr int DTLS_MTU = 1200;

// The bridge's DTLS certificate, made at start-up: an ECDSA P-256 key, a
// self-signed certificate, and the server context every session is made from.
class DtlsIdentity {
public:
    static Result<DtlsIdentity> generate();

    // What the answer's a=fingerprint:sha-256 carries.
    const CertificateFingerprint& fingerprint() const { return fingerprint_; }
    const std::vector<std::uint8_t>& certificate_der() const { return certificate_der_; }
    SSL_CTX* context() const { return context_.get(); }

private:
    DtlsIdentity(std::shared_ptr<SSL_CTX> context, std::vector<std::uint8_t> der, CertificateFingerprint fingerprint);

    std::shared_ptr<SSL_CTX> context_;  // shared: copies of the identity serve the same certificate
    std::vector<std::uint8_t> certificate_der_;
    CertificateFingerprint fingerprint_{};
};

enum class DtlsState : std::uint8_t { handshaking, connected, closed, failed };

// One peer connection's DTLS server. Feed it each datagram from the peer with
// receive(); send what take_outgoing() returns, one datagram each, after
// every call. A failure ends this session only.
class DtlsSession {
public:
    // The session keeps its own reference to the identity's context.
    static Result<DtlsSession> create(const DtlsIdentity& identity, const CertificateFingerprint& expected_peer);

    DtlsSession(DtlsSession&&) noexcept;
    DtlsSession& operator=(DtlsSession&&) noexcept;
    ~DtlsSession();

    // Takes one datagram in. Drives the handshake while there is one; once
    // connected, returns the application records it held (SCTP packets).
    // Fails, and the session with it, on a fatal alert, a handshake the
    // library refuses, or a peer certificate the offer did not announce;
    // a failed session returns its failure again.
    Result<std::vector<Datagram>> receive(std::span<const std::uint8_t> datagram);

    // Encrypts one application datagram into one outgoing datagram, one
    // record; keeping it under the path MTU is the caller's part (SCTP
    // sizes its packets for that).
    Result<void> send(std::span<const std::uint8_t> payload);

    // The datagrams to send to the peer, oldest first; the queue is left empty.
    std::vector<Datagram> take_outgoing();

    // How long until on_timeout() must run to retransmit a flight; none
    // when no handshake timer is running.
    std::optional<std::chrono::milliseconds> next_timeout() const;

    // Retransmits the last flight when its timer has expired; fails the
    // session when the peer stays silent through every retry.
    Result<void> on_timeout();

    DtlsState state() const;
    // Why the session failed; only meaningful in DtlsState::failed.
    const ErrorChain& failure() const;

    // The negotiated protocol, e.g. DTLS1_2_VERSION; 0 before the handshake.
    int protocol_version() const;

private:
    struct State;
    explicit DtlsSession(std::unique_ptr<State> session);

    Result<std::vector<Datagram>> drive();
    Result<void> finish_handshake();
    Result<std::vector<Datagram>> read_records();
    ErrorChain fail(ErrorChain error);

    std::unique_ptr<State> session_;  // on the heap: OpenSSL's callbacks point into it
};

}  // namespace wsbridge
