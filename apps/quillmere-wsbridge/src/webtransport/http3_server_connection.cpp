/*
 * Runs the server's half of an HTTP/3 connection as a state machine driven by the take_ methods.
 * Stream bytes pass through read_first_varint(), which fixes the stream's kind, then through its
 * frame reader to the control or request handling. A request is answered once the peer's SETTINGS
 * are known, whichever of the two arrives first, and an accepted one becomes the session whose
 * stream id prefixes datagrams. Protocol errors end in fail(), which sets closed_; code that runs
 * after a call that may fail has to check that flag before going on.
 */
#include "webtransport/http3_server_connection.hpp"

#include "webtransport/qpack.hpp"
#include "webtransport/varint.hpp"

#include <fmt/format.h>

#include <array>

namespace wsbridge::h3 {

namespace {

// QUIC keeps the initiator and direction in an id's low two bits: 0, 4, 8 are client bidirectional
// and 2, 6, 10 client unidirectional. The sign check matters because -4 % 4 is also 0.
bool is_client_bidi(std::int64_t id) { return id >= 0 && id % 4 == 0; }
bool is_client_uni(std::int64_t id) { return id >= 0 && id % 4 == 2; }

std::uint64_t code_value(H3Code code) { return static_cast<std::uint64_t>(code); }

bool is_control_only_frame(std::uint64_t type) {
    return type == FRAME_SETTINGS || type == FRAME_GOAWAY || type == FRAME_MAX_PUSH_ID ||
           type == FRAME_CANCEL_PUSH;
}

}  // namespace

Http3ServerConnection::Http3ServerConnection(Http3Transport& transport, Handlers handlers)
    : transport_(transport), handlers_(std::move(handlers)) {}

// SETTINGS has to be the first frame on the control stream, so it is written together with the
// stream type. If one stream cannot be opened, fail() sets closed_ and the remaining calls return
// at once.
void Http3ServerConnection::start() {
    std::vector<std::uint8_t> settings_frame;
    append_frame(settings_frame, FRAME_SETTINGS, encode_settings(server_settings()));
    open_local_stream(STREAM_CONTROL, settings_frame);
    open_local_stream(STREAM_QPACK_ENCODER, {});
    open_local_stream(STREAM_QPACK_DECODER, {});
}

void Http3ServerConnection::open_local_stream(std::uint64_t type, std::span<const std::uint8_t> after) {
    if (closed_) return;
    const auto id = transport_.open_uni_stream();
    if (!id) {
        fail(H3Error(H3Code::stream_creation_error,
                     fmt::format("no unidirectional stream left for our stream of type {:#x}", type)));
        return;
    }
    std::vector<std::uint8_t> bytes;
    append_varint(bytes, type);
    bytes.insert(bytes.end(), after.begin(), after.end());
    transport_.write_stream(*id, bytes, false);  // critical streams stay open
}

// Control flows from classification to frames to the stream's end, in that order, so a request
// whose bytes and end arrive together is read before it is ended. take_stream_end() may erase the
// map entry, which leaves `stream` dangling; nothing may use it afterwards.
void Http3ServerConnection::take_stream_data(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) {
    if (closed_ || !(is_client_bidi(id) || is_client_uni(id))) return;
    Stream& stream = streams_[id];
    if (stream.kind == Kind::unread) {
        const auto rest = read_first_varint(stream, id, bytes);
        if (!rest) {
            if (fin) take_stream_end(stream, id);
            return;
        }
        bytes = *rest;
    }
    // Classification itself can fail the connection, for instance on a second control stream.
    if (closed_) return;
    switch (stream.kind) {
        case Kind::control:
        case Kind::request: take_frames(stream, id, bytes); break;
        case Kind::unread:
        case Kind::qpack:
        case Kind::waiting:
        case Kind::answered:
        case Kind::discarded: break;
    }
    if (fin && !closed_) take_stream_end(stream, id);
}

std::optional<std::span<const std::uint8_t>> Http3ServerConnection::read_first_varint(
    Stream& stream, std::int64_t id, std::span<const std::uint8_t> bytes) {
    // Bytes kept from earlier calls; fewer than VARINT_MAX_BYTES, since a varint of full length
    // would have decoded then. That keeps the subtraction below from wrapping.
    const std::size_t had = stream.first_bytes.size();
    const std::size_t wanted = std::min(bytes.size(), VARINT_MAX_BYTES - had);
    stream.first_bytes.insert(stream.first_bytes.end(), bytes.begin(), bytes.begin() + wanted);
    const auto first = decode_varint(stream.first_bytes);
    if (!first) return std::nullopt;
    // Counts what this call contributed to the varint. Type 0x54 is encoded as 0x40 0x54: if 0x40
    // came earlier, had is 1, the varint is 2 bytes long, and 1 byte of the new input is consumed.
    const std::size_t used_now = first->bytes - had;
    if (is_client_uni(id)) {
        classify_uni_stream(stream, id, first->value);
        stream.first_bytes.clear();
        return bytes.subspan(used_now);
    }
    classify_bidi_stream(stream, id, first->value);
    if (stream.kind == Kind::request) {
        // The varint was the first frame's type: the frame reader reads it again.
        if (auto frames = stream.frames.take(std::span(stream.first_bytes).first(first->bytes)); !frames)
            fail(frames.error());
    }
    stream.first_bytes.clear();
    return bytes.subspan(used_now);
}

void Http3ServerConnection::classify_uni_stream(Stream& stream, std::int64_t id, std::uint64_t type) {
    // A second control or QPACK stream is H3_STREAM_CREATION_ERROR (RFC 9114
    // §6.2.1, RFC 9204 §4.2), and so is a push stream opened by a client.
    auto claim = [&](std::optional<std::int64_t>& slot, Kind kind, std::string_view what) {
        // The slot is never emptied, so it records that such a stream was opened at all, not that
        // it is still open.
        if (slot) {
            fail(H3Error(H3Code::stream_creation_error, fmt::format("a second {} stream", what)));
            return;
        }
        slot = id;
        stream.kind = kind;
    };
    switch (type) {
        case STREAM_CONTROL: claim(peer_control_, Kind::control, "control"); return;
        case STREAM_QPACK_ENCODER: claim(peer_qpack_encoder_, Kind::qpack, "QPACK encoder"); return;
        case STREAM_QPACK_DECODER: claim(peer_qpack_decoder_, Kind::qpack, "QPACK decoder"); return;
        case STREAM_PUSH: fail(H3Error(H3Code::stream_creation_error, "a client opened a push stream")); return;
        case STREAM_WEBTRANSPORT_UNI:  // the bridge carries datagrams only: the peer may stop sending
            stream.kind = Kind::discarded;
            transport_.reset_stream(id, code_value(H3Code::stream_creation_error));
            return;
        default: stream.kind = Kind::discarded; return;  // unknown or reserved: read and dropped
    }
}

void Http3ServerConnection::classify_bidi_stream(Stream& stream, std::int64_t id, std::uint64_t signal) {
    if (signal == STREAM_WEBTRANSPORT_BIDI) {  // the bridge carries datagrams only
        stream.kind = Kind::discarded;
        transport_.reset_stream(id, code_value(H3Code::stream_creation_error));
        return;
    }
    stream.kind = Kind::request;
}

void Http3ServerConnection::take_frames(Stream& stream, std::int64_t id, std::span<const std::uint8_t> bytes) {
    auto frames = stream.frames.take(bytes);
    if (!frames) {
        fail(frames.error());
        return;
    }
    for (const auto& frame : *frames) {
        // Checked before each frame because the previous one may have closed the connection or
        // moved the stream on. After HEADERS the kind is no longer request, so further frames from
        // the same batch are dropped.
        if (closed_ || (stream.kind != Kind::control && stream.kind != Kind::request)) return;
        if (stream.kind == Kind::control)
            take_control_frame(frame);
        else
            take_request_frame(stream, id, frame);
    }
}

void Http3ServerConnection::take_control_frame(const Frame& frame) {
    if (!peer_settings_) {
        if (frame.type != FRAME_SETTINGS) {
            fail(H3Error(H3Code::missing_settings,
                         fmt::format("the control stream begins with frame type {:#x}, not SETTINGS", frame.type)));
            return;
        }
        auto settings = decode_settings(frame.payload);
        if (!settings) {
            fail(settings.error());
            return;
        }
        // Stored before the waiting requests are answered, because answer() dereferences
        // peer_settings_.
        peer_settings_ = std::move(*settings);
        answer_waiting_requests();
        return;
    }
    // A second SETTINGS lands here, since peer_settings_ is already set, and is refused along with
    // DATA, HEADERS and PUSH_PROMISE.
    if (!is_control_only_frame(frame.type) || frame.type == FRAME_SETTINGS)
        fail(H3Error(H3Code::frame_unexpected,
                     fmt::format("frame type {:#x} is not allowed on the control stream here", frame.type)));
    // GOAWAY, MAX_PUSH_ID and CANCEL_PUSH concern server push, which this server never does.
}

void Http3ServerConnection::take_request_frame(Stream& stream, std::int64_t id, const Frame& frame) {
    // A request begins with HEADERS: DATA first, a control stream's frame, or
    // a PUSH_PROMISE (servers receive none) is out of place.
    if (frame.type != FRAME_HEADERS) {
        fail(H3Error(H3Code::frame_unexpected,
                     fmt::format("frame type {:#x} before HEADERS on request stream {}", frame.type, id)));
        return;
    }
    take_headers(stream, id, frame);
}

// The two failures differ in reach: a field section that cannot be decoded closes the whole
// connection, while decoded fields that form no valid request reset this stream alone.
void Http3ServerConnection::take_headers(Stream& stream, std::int64_t id, const Frame& frame) {
    auto fields = decode_field_section(frame.payload);
    if (!fields) {
        fail(fields.error().context(fmt::format("HEADERS on stream {}", id)));
        return;
    }
    auto request = read_request(*fields);
    if (!request) {
        stream.kind = Kind::discarded;
        transport_.reset_stream(id, code_value(request.error().code));
        return;
    }
    if (!peer_settings_) {
        stream.kind = Kind::waiting;  // the control stream may come later than the request
        stream.waiting = std::move(*request);
        return;
    }
    stream.kind = Kind::answered;
    answer(id, *request);
}

// Collects the ids first because take_stream_end() erases from streams_, which would invalidate an
// iterator held over the map. Ids come out in ascending order, so with two acceptable requests
// waiting the lower stream id gets the session.
void Http3ServerConnection::answer_waiting_requests() {
    std::vector<std::int64_t> waiting;
    for (const auto& [id, stream] : streams_)
        if (stream.kind == Kind::waiting) waiting.push_back(id);
    for (const std::int64_t id : waiting) {
        if (closed_) return;
        Stream& stream = streams_[id];
        stream.kind = Kind::answered;
        answer(id, *stream.waiting);
        // The end that take_stream_end() put off while the stream was waiting is handled now; if
        // this request just opened the session, that closes it again.
        if (stream.finished) take_stream_end(stream, id);
    }
}

// Needs peer_settings_ to be set; both callers make sure of it. The order of checks decides the
// status, and accept comes last so that it is asked just about requests that could open a session.
void Http3ServerConnection::answer(std::int64_t id, const Request& request) {
    if (!request.is_extended_connect()) return respond(id, "405", true);  // nothing else is served here
    if (request.protocol != "webtransport" || request.scheme != "https") return respond(id, "400", true);
    if (peer_settings_->get(SETTING_H3_DATAGRAM) != 1) return respond(id, "400", true);
    // Tests the id, not session_open_, so a connection whose session has ended still refuses
    // another.
    if (session_stream_) return respond(id, "429", true);  // one session per connection
    if (!handlers_.accept || !handlers_.accept(request)) return respond(id, "404", true);
    open_session(id);
}

void Http3ServerConnection::respond(std::int64_t id, std::string_view status, bool fin) {
    std::vector<HeaderField> fields{{":status", std::string(status)}};
    if (status == "200") fields.push_back({"sec-webtransport-http3-draft", "draft02"});
    std::vector<std::uint8_t> bytes;
    append_frame(bytes, FRAME_HEADERS, encode_field_section(fields));
    transport_.write_stream(id, bytes, fin);
}

// The 200 is queued before session_open_ is set and the handler runs, so a datagram or
// end_session() from the handler follows the response. The id is set first and is never reset.
void Http3ServerConnection::open_session(std::int64_t id) {
    session_stream_ = id;
    respond(id, "200", false);
    session_open_ = true;
    if (handlers_.session_open) handlers_.session_open();
}

void Http3ServerConnection::take_stream_end(Stream& stream, std::int64_t id) {
    const bool critical = stream.kind == Kind::control || stream.kind == Kind::qpack;
    if (critical) {
        fail(H3Error(H3Code::closed_critical_stream, fmt::format("the peer finished critical stream {}", id)));
        return;
    }
    if (stream.kind == Kind::waiting) {
        stream.finished = true;  // ended once it is answered
        return;
    }
    if (is_client_bidi(id) && (stream.kind == Kind::unread || stream.kind == Kind::request)) {
        // For an unread stream, leftover first_bytes mean half a varint; for a request stream they
        // were cleared, and the frame reader tells whether a frame was cut short.
        if (!stream.first_bytes.empty() || !stream.frames.at_frame_boundary()) {
            fail(H3Error(H3Code::frame_error, fmt::format("stream {} ends inside a frame", id)));
            return;
        }
        // A clean end without HEADERS spoils this request alone, so the connection stays up.
        transport_.reset_stream(id, code_value(H3Code::request_incomplete));
    }
    // session_open_ is tested first: it implies that session_stream_ holds a value, and after
    // end_session() it prevents a second end from being written.
    if (session_open_ && id == *session_stream_) {
        transport_.write_stream(id, {}, true);  // the client ended the session; so do we
        finish_session();
    }
    streams_.erase(id);
}

// A waiting request is simply erased here, so it is never answered when SETTINGS arrive. The
// iterator stays valid across finish_session() because the calls allowed to a handler do not touch
// streams_.
void Http3ServerConnection::take_stream_reset(std::int64_t id) {
    if (closed_) return;
    const auto found = streams_.find(id);
    if (found != streams_.end() && (found->second.kind == Kind::control || found->second.kind == Kind::qpack)) {
        fail(H3Error(H3Code::closed_critical_stream, fmt::format("the peer reset critical stream {}", id)));
        return;
    }
    if (session_open_ && id == *session_stream_) {
        transport_.reset_stream(id, code_value(H3Code::no_error));
        finish_session();
    }
    if (found != streams_.end()) streams_.erase(found);
}

void Http3ServerConnection::take_datagram(std::span<const std::uint8_t> datagram) {
    if (closed_) return;
    const auto quarter_id = decode_varint(datagram);
    if (!quarter_id) {
        fail(H3Error(H3Code::datagram_error, "a datagram too short for its quarter stream id"));
        return;
    }
    // With the session on stream 8 the expected prefix is 2. Datagrams for another id, or outside
    // an open session, are dropped without an error.
    if (!session_open_ || quarter_id->value != static_cast<std::uint64_t>(*session_stream_) / 4) return;
    if (handlers_.datagram) handlers_.datagram(datagram.subspan(quarter_id->bytes));
}

void Http3ServerConnection::take_connection_closed() {
    // Set before the handler runs, so that nothing more is written to a transport whose connection
    // is gone.
    closed_ = true;
    finish_session();
}

bool Http3ServerConnection::send_datagram(std::span<const std::uint8_t> payload) {
    if (!session_open_ || closed_) return false;
    datagram_scratch_.clear();
    append_varint(datagram_scratch_, static_cast<std::uint64_t>(*session_stream_) / 4);
    datagram_scratch_.insert(datagram_scratch_.end(), payload.begin(), payload.end());
    return transport_.send_datagram(datagram_scratch_);
}

std::size_t Http3ServerConnection::datagram_room(std::size_t max_quic_datagram_bytes) const {
    if (!session_open_) return 0;
    // The prefix grows with the stream id: stream 252 gives 63, which fits one byte, while 256
    // gives 64 and takes two, leaving 1198 of 1200 bytes.
    const std::size_t prefix = varint_size(static_cast<std::uint64_t>(*session_stream_) / 4);
    return max_quic_datagram_bytes > prefix ? max_quic_datagram_bytes - prefix : 0;
}

void Http3ServerConnection::end_session() {
    if (!session_open_ || closed_) return;
    transport_.write_stream(*session_stream_, {}, true);
    finish_session();
}

// The flag is cleared before the handler is called, so an end_session() from inside it returns at
// once and session_closed is not called twice.
void Http3ServerConnection::finish_session() {
    if (!session_open_) return;
    session_open_ = false;
    if (handlers_.session_closed) handlers_.session_closed();
}

// The first error wins; later ones are ignored. closed_ is set before anything else, the error is
// moved after close() has used it, and the handler runs last, when failure() already holds the
// error.
void Http3ServerConnection::fail(H3Error error) {
    if (closed_) return;
    closed_ = true;
    transport_.close(code_value(error.code), error.describe());
    failure_ = std::move(error);
    finish_session();
}

}  // namespace wsbridge::h3
