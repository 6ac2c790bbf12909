#pragma once

#include "webtransport/frames.hpp"
#include "webtransport/h3_error.hpp"
#include "webtransport/http3_transport.hpp"
#include "webtransport/request.hpp"
#include "webtransport/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

// The server side of one HTTP/3 connection (RFC 9114) that carries one
// WebTransport session (draft-02: an extended CONNECT with :protocol
// webtransport, datagrams prefixed with the CONNECT stream's id / 4).
//
// The caller owns the QUIC connection behind `Http3Transport` and feeds this
// object what arrives on it; this object answers through the transport and
// reports the session through the handlers. Single-threaded: every call, and
// every handler, runs on the caller's thread. A handler may call
// send_datagram() and end_session(), but must neither feed the connection
// nor destroy it.
//
// Answers: an accepted CONNECT gets 200 and `sec-webtransport-http3-draft:
// draft02` and stays open as the session; a refused one 404, one for a second
// session 429, another :protocol, an http :scheme or a peer whose SETTINGS
// lack H3_DATAGRAM 400, any other method 405, each with the stream finished; a malformed request has its stream
// reset with H3_MESSAGE_ERROR. A protocol error on the connection closes it
// with the error's code. A little state is kept per open peer stream; the
// QUIC layer's stream limits bound how many there are.
namespace wsbridge::h3 {

// Unidirectional stream types (RFC 9114 §6.2, RFC 9204 §4.2, draft-02).
inline constexpr std::uint64_t STREAM_CONTROL = 0x00;
inline constexpr std::uint64_t STREAM_PUSH = 0x01;
inline constexpr std::uint64_t STREAM_QPACK_ENCODER = 0x02;
inline constexpr std::uint64_t STREAM_QPACK_DECODER = 0x03;
inline constexpr std::uint64_t STREAM_WEBTRANSPORT_UNI = 0x54;
// The signal opening a WebTransport bidirectional stream (draft-02).
inline constexpr std::uint64_t STREAM_WEBTRANSPORT_BIDI = 0x41;

class Http3ServerConnection {
public:
    struct Handlers {
        // Whether to open a session for this extended CONNECT (its :path
        // names the one-time token, its origin header the page). Asked for
        // each well-formed one until one is accepted; later ones get 429
        // without asking. Unset refuses every request (404).
        std::function<bool(const Request&)> accept;
        // The session is open: the 200 is queued and datagrams flow.
        std::function<void()> session_open;
        // One datagram of the session, without its prefix; a view valid
        // during the call only.
        std::function<void(std::span<const std::uint8_t>)> datagram;
        // The open session ended (the client finished or reset its CONNECT
        // stream, end_session() was called, or the connection closed or
        // failed). Called at most once, and only after session_open.
        std::function<void()> session_closed;
    };

    // `transport` must outlive this object.
    Http3ServerConnection(Http3Transport& transport, Handlers handlers);

    // Opens our control stream (its type, then our SETTINGS) and the QPACK
    // encoder and decoder streams (their types only). Call once, first.
    void start();

    // Bytes that arrived on stream `id`, in order, and whether the stream
    // ended with them.
    void take_stream_data(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin);
    // The peer reset stream `id` (RESET_STREAM).
    void take_stream_reset(std::int64_t id);
    // One QUIC datagram's payload.
    void take_datagram(std::span<const std::uint8_t> datagram);
    // The QUIC connection is gone (closed by either side, timed out).
    void take_connection_closed();

    // Sends `payload` as one datagram of the open session; false when no
    // session is open or the transport refused it (too large, for one).
    bool send_datagram(std::span<const std::uint8_t> payload);
    // How many payload bytes one session datagram can carry when a QUIC
    // datagram frame can carry `max_quic_datagram_bytes`; 0 with no session.
    std::size_t datagram_room(std::size_t max_quic_datagram_bytes) const;
    // Ends the open session from our side: finishes the CONNECT stream.
    void end_session();

    bool session_is_open() const { return session_open_; }
    bool is_closed() const { return closed_; }
    // The protocol error this side closed the connection with, if any.
    const std::optional<H3Error>& failure() const { return failure_; }

private:
    enum class Kind {
        unread,         // its first varint (a stream type, a frame type or a signal) is incomplete
        control,        // the peer's control stream
        qpack,          // the peer's QPACK encoder or decoder stream: read and discarded
        request,        // a request stream before its HEADERS are read
        waiting,        // a request read before the peer's SETTINGS came: answered with them
        answered,       // a request stream after them: later bytes are ignored
        discarded,      // a stream the bridge does not use
    };

    struct Stream {
        Kind kind = Kind::unread;
        std::vector<std::uint8_t> first_bytes;  // until the first varint is whole
        FrameReader frames;
        std::optional<Request> waiting;  // the request of a waiting stream
        bool finished = false;           // a waiting stream's end came already
    };

    void open_local_stream(std::uint64_t type, std::span<const std::uint8_t> after);
    // Reads the stream's first varint; returns the bytes after it, or nullopt
    // while it is incomplete.
    std::optional<std::span<const std::uint8_t>> read_first_varint(Stream& stream, std::int64_t id,
                                                                   std::span<const std::uint8_t> bytes);
    void classify_uni_stream(Stream& stream, std::int64_t id, std::uint64_t type);
    void classify_bidi_stream(Stream& stream, std::int64_t id, std::uint64_t signal);
    void take_frames(Stream& stream, std::int64_t id, std::span<const std::uint8_t> bytes);
    void take_control_frame(const Frame& frame);
    void take_request_frame(Stream& stream, std::int64_t id, const Frame& frame);
    void take_headers(Stream& stream, std::int64_t id, const Frame& frame);
    void take_stream_end(Stream& stream, std::int64_t id);
    void answer(std::int64_t id, const Request& request);
    void answer_waiting_requests();
    void respond(std::int64_t id, std::string_view status, bool fin);
    void open_session(std::int64_t id);
    void finish_session();
    void fail(H3Error error);

    Http3Transport& transport_;
    Handlers handlers_;
    std::map<std::int64_t, Stream> streams_;
    std::optional<std::int64_t> peer_control_;
    std::optional<std::int64_t> peer_qpack_encoder_;
    std::optional<std::int64_t> peer_qpack_decoder_;
    std::optional<Settings> peer_settings_;
    std::optional<std::int64_t> session_stream_;  // the accepted CONNECT, kept after it ends
    bool session_open_ = false;
    bool closed_ = false;
    std::optional<H3Error> failure_;
    std::vector<std::uint8_t> datagram_scratch_;  // reused for each datagram sent
};

}  // namespace wsbridge::h3
