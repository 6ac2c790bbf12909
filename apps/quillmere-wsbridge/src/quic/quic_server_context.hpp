#pragma once

#include "base/error.hpp"
#include "quic/quic_identity.hpp"
#include "quic/quic_types.hpp"

#include <gnutls/gnutls.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

// What every server connection on one UDP port shares: the identity, a
// secret made at start-up, and the transport parameters it offers.
namespace wsbridge {

// The limits a server connection offers its client. The defaults fit one
// WebTransport session: the client's HTTP/3 control and QPACK streams, one
// CONNECT stream, and datagrams; the windows bound what the library buffers
// out of order per connection.
struct QuicTransportLimits {
    std::uint64_t max_streams_uni = 8;
    std::uint64_t max_streams_bidi = 4;
    std::uint64_t max_stream_data_uni = 16 * 1024;
    std::uint64_t max_stream_data_bidi = 64 * 1024;
    std::uint64_t max_data = 128 * 1024;
    std::uint64_t max_datagram_frame_size = 65535;
    std::chrono::milliseconds max_idle_timeout{30'000};
    // A handshake not finished by then ends the connection.
    std::chrono::milliseconds handshake_timeout{10'000};
    // What the application may have written on its streams and not yet had
    // acknowledged, per connection; write_stream refuses more.
    std::size_t max_buffered_stream_bytes = 256 * 1024;
    // Datagrams queued for the next write; a full queue drops its oldest.
    std::size_t max_queued_datagrams = 64;
};

// Shared by the connections (by shared_ptr, each keeps its own reference);
// they only read it, from any thread.
class QuicServerContext {
public:
    static constexpr std::size_t STATIC_SECRET_LENGTH = 32;

    static Result<std::shared_ptr<QuicServerContext>> create(std::shared_ptr<const QuicIdentity> identity,
                                                             QuicTransportLimits limits = {});

    QuicServerContext(const QuicServerContext&) = delete;
    QuicServerContext& operator=(const QuicServerContext&) = delete;
    ~QuicServerContext();

    // Connections accepted from now on use this identity; open ones keep theirs.
    // Not synchronised: call it where accept() is called, or with accepts stopped.
    void replace_identity(std::shared_ptr<const QuicIdentity> identity) { identity_ = std::move(identity); }
    const std::shared_ptr<const QuicIdentity>& identity() const { return identity_; }

    const QuicTransportLimits& limits() const { return limits_; }
    // Random, made at start-up: it keys the stateless reset tokens.
    const std::array<std::uint8_t, STATIC_SECRET_LENGTH>& static_secret() const { return static_secret_; }
    // TLS 1.3 for QUIC, parsed once.
    gnutls_priority_t priority() const { return priority_; }

private:
    QuicServerContext(std::shared_ptr<const QuicIdentity> identity, QuicTransportLimits limits,
                      gnutls_priority_t priority);

    std::shared_ptr<const QuicIdentity> identity_;
    QuicTransportLimits limits_;
    std::array<std::uint8_t, STATIC_SECRET_LENGTH> static_secret_{};
    gnutls_priority_t priority_;  // owned
};

}  // namespace wsbridge
