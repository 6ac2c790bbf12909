#pragma once

#include "base/error.hpp"
#include "quic/quic_server_context.hpp"
#include "quic/quic_types.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// One QUIC server connection without I/O (ngtcp2 over GnuTLS). The caller
// owns the socket and the clock: it hands in every datagram routed to the
// connection, asks for the datagrams to send after every call, and calls
// handle_expiry() once expiry() has passed.
//
// Threading: a connection is used by one thread at a time; distinct
// connections may run on distinct threads (the context is only read).
namespace wsbridge {

enum class QuicCloseKind : std::uint8_t {
    idle_timeout,       // nothing arrived within the idle timeout
    handshake_timeout,  // the handshake did not finish in time
    peer_closed,        // the peer sent CONNECTION_CLOSE (or a stateless reset)
    local_closed,       // close() was called
    failed,             // a protocol or TLS error; the peer was sent CONNECTION_CLOSE
};

struct QuicCloseReason {
    QuicCloseKind kind = QuicCloseKind::failed;
    // The QUIC error code sent or received: an application's code when
    // application_error, else a transport code (0 = no error).
    std::uint64_t error_code = 0;
    bool application_error = false;
    std::string message;  // e.g. the peer's reason phrase or the library's wording
};

// What the connection reports. Every call but on_closed() comes from inside
// receive(), handle_expiry() or write_packets(); a listener may then call
// the connection's application methods (open_uni_stream, write_stream,
// reset_stream, send_datagram, close), never receive(), handle_expiry() or
// write_packets(). The spans are valid during the call only.
class QuicConnectionListener {
public:
    virtual ~QuicConnectionListener() = default;
    virtual void on_handshake_done() {}
    // A stream's bytes, in order, without gaps; fin marks its last ones
    // (and may come with no bytes).
    virtual void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) = 0;
    virtual void on_stream_reset(std::int64_t /*stream_id*/, std::uint64_t /*app_error_code*/) {}
    virtual void on_datagram(std::span<const std::uint8_t> payload) = 0;
    // The IDs packets may be routed by changed; routing must follow them.
    virtual void on_connection_id_added(const QuicConnectionId& /*id*/) {}
    virtual void on_connection_id_retired(const QuicConnectionId& /*id*/) {}
    // Exactly once for a connection that ends (none when it is destroyed
    // open). Afterwards receive() and handle_expiry() do nothing and the
    // connection may be destroyed at any time.
    virtual void on_closed(const QuicCloseReason& reason) = 0;
};

// Receives each packet to send: its bytes (at most QUIC_MAX_UDP_PAYLOAD) and
// the client address it goes to.
using QuicPacketSink = std::function<void(std::span<const std::uint8_t> packet, const QuicAddress& remote)>;

class QuicConnection {
public:
    // Starts a connection from a client's first datagram: an Initial of a
    // supported version at least 1,200 bytes long, with a destination ID of
    // 8 bytes or more. Fails on anything else, and when the library refuses
    // the packet; nothing needs to be sent then. A handshake the server
    // refuses at once (a client offering no "h3") still makes a connection:
    // its first write_packets() sends the CONNECTION_CLOSE and reports
    // on_closed(failed). The caller routes the client's packets to it by
    // original_destination_id() and connection_ids() from then on.
    // The listener must outlive the connection (or be replaced with
    // set_listener()); it may be null until the first call that reports.
    static Result<std::unique_ptr<QuicConnection>> accept(std::shared_ptr<const QuicServerContext> context,
                                                          const QuicPath& path,
                                                          std::span<const std::uint8_t> datagram, QuicTime now,
                                                          QuicConnectionListener* listener);

    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;
    ~QuicConnection();

    void set_listener(QuicConnectionListener* listener);

    // --- driven by the I/O layer ---------------------------------------------

    // One datagram that arrived for this connection. Undecryptable or stray
    // packets are dropped silently; a protocol violation closes the
    // connection (its CONNECTION_CLOSE goes out with the next write_packets).
    void receive(const QuicPath& path, std::span<const std::uint8_t> datagram, QuicTime now);

    // Writes up to max_packets packets to the sink: handshake, acknowledgements,
    // retransmissions, queued datagrams, stream data. Returns how many; when it
    // returns max_packets there may be more to write.
    std::size_t write_packets(QuicTime now, const QuicPacketSink& sink, std::size_t max_packets = 16);

    // When handle_expiry() must run next (then write_packets()): QuicTime::min()
    // while a CONNECTION_CLOSE waits for write_packets(), QuicTime::max() once
    // closed.
    QuicTime expiry() const;
    void handle_expiry(QuicTime now);

    bool handshake_done() const;
    bool closed() const;

    // The IDs of ours the client may address packets to (routing keys; all
    // QUIC_SERVER_CID_LENGTH bytes): the current set, whose later changes the
    // listener hears of. And the client's first destination ID, which its
    // Initial packets carry until it learns ours.
    std::vector<QuicConnectionId> connection_ids() const;
    const QuicConnectionId& original_destination_id() const;

    // The ALPN the client and the server agreed on ("h3"); empty before the
    // handshake's first flight.
    std::string alpn() const;

    // --- the application's side ----------------------------------------------

    // A new server-initiated unidirectional stream's id; fails when the
    // client's stream limit allows none now.
    Result<std::int64_t> open_uni_stream();

    // Queues bytes (and, with fin, the stream's end) for a stream the
    // connection knows: sent in order as flow control lets them out, kept
    // until acknowledged. Fails when the per-connection buffer
    // (QuicTransportLimits::max_buffered_stream_bytes) has no room for them,
    // after fin, and on a stream that cannot send.
    Result<void> write_stream(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin);

    // Abandons a stream in both directions (RESET_STREAM and STOP_SENDING),
    // dropping what was queued on it.
    void reset_stream(std::int64_t stream_id, std::uint64_t app_error_code);

    // Queues one unreliable datagram for the next write. False when it is
    // larger than max_datagram_payload() (never partly sent). When the queue
    // is full the oldest queued datagram is dropped: fresh game state beats old.
    bool send_datagram(std::span<const std::uint8_t> payload);

    // The largest datagram payload one packet carries now: 0 before the
    // handshake is done or when the peer takes no datagrams.
    std::size_t max_datagram_payload() const;

    // Sends CONNECTION_CLOSE with this application error code on the next
    // write_packets() and reports on_closed(local_closed) then.
    void close(std::uint64_t app_error_code, std::string reason);

    struct State;  // the implementation; public for the library's callbacks only

private:
    explicit QuicConnection(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace wsbridge
