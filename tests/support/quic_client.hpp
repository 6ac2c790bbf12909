#pragma once

#include "base/error.hpp"
#include "quic/quic_identity.hpp"
#include "quic/quic_types.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A QUIC client for tests, on ngtcp2 and GnuTLS like the server, without I/O:
// the test carries its packets (in memory, dropped or reordered at will, or
// over a real socket). It trusts exactly one server certificate, named by its
// SHA-256, as a browser's serverCertificateHashes does, and records what
// arrives for the test to read.
namespace wsbridge::test {

struct QuicClientOptions {
    QuicPath path;                        // local = the client's address, remote = the server's
    CertificateHash trusted_certificate{};
    std::vector<std::string> alpn{"h3"};  // offered in order; empty offers none
    std::uint64_t max_datagram_frame_size = 65535;
    std::chrono::milliseconds idle_timeout{30'000};
};

struct QuicClientStream {
    std::vector<std::uint8_t> bytes;  // in order, as delivered
    bool fin = false;
    std::optional<std::uint64_t> reset_code;  // the server reset it
};

struct QuicClientClose {
    std::uint64_t error_code = 0;
    bool application_error = false;
    bool by_peer = false;  // the server's CONNECTION_CLOSE; else a local error or timeout
    std::string reason;
};

class QuicTestClient {
public:
    static Result<std::unique_ptr<QuicTestClient>> connect(QuicClientOptions options, QuicTime now);
    ~QuicTestClient();

    void receive(std::span<const std::uint8_t> datagram, QuicTime now);
    // The packets to send now, at most max_packets.
    std::vector<std::vector<std::uint8_t>> write_packets(QuicTime now, std::size_t max_packets = 64);
    QuicTime expiry() const;
    void handle_expiry(QuicTime now);

    Result<std::int64_t> open_bidi_stream();
    Result<std::int64_t> open_uni_stream();
    Result<void> write_stream(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin);
    // RESET_STREAM and STOP_SENDING with this application error code.
    void reset_stream(std::int64_t stream_id, std::uint64_t app_error_code);
    bool send_datagram(std::span<const std::uint8_t> payload);
    std::size_t max_datagram_payload() const;
    // CONNECTION_CLOSE with an application error on the next write_packets().
    void close(std::uint64_t app_error_code);

    bool handshake_done() const;
    // The server's HANDSHAKE_DONE arrived: the server, too, has the client's Finished.
    bool handshake_confirmed() const;
    bool certificate_trusted() const;  // the server showed the trusted certificate
    bool certificate_seen() const;     // the server showed a certificate, trusted or not
    std::string alpn() const;
    const std::map<std::int64_t, QuicClientStream>& streams() const;
    const std::vector<std::vector<std::uint8_t>>& datagrams() const;
    // The datagrams that arrived since the last call, taken out of datagrams().
    std::vector<std::vector<std::uint8_t>> take_datagrams();
    const std::optional<QuicClientClose>& closed() const;

    struct State;

private:
    explicit QuicTestClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A loopback address for in-memory paths.
QuicAddress loopback_address(std::uint16_t port);

}  // namespace wsbridge::test
