/*
 * Drives a server-side HTTP/3 connection without any network: tests hand it stream bytes, resets
 * and datagrams as if a QUIC client had sent them. What the connection does in return lands in a
 * recording transport and in handler counters, which the tests then read. Small builders produce
 * the client's streams, from a bare stream type up to a full CONNECT. A session needs start(),
 * then the peer's SETTINGS and a CONNECT for the good token; the two client parts may arrive in
 * either order.
 */
#include "webtransport/http3_server_connection.hpp"

#include "webtransport/field_lines.hpp"
#include "webtransport/frames.hpp"
#include "webtransport/qpack.hpp"
#include "webtransport/varint.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wsbridge::h3 {
namespace {

using test::append;
using test::Bytes;
using test::Coding;

// Records what the connection asks of QUIC.
class FakeTransport : public Http3Transport {
public:
    // Running out of streams gives nullopt, which lets a test make any of the connection's own
    // opens fail. Ids step by 4 because QUIC keeps the initiator and the direction in the two low
    // bits: 3, 7 and 11 are all server-initiated and unidirectional.
    std::optional<std::int64_t> open_uni_stream() override {
        if (uni_streams_left == 0) return std::nullopt;
        --uni_streams_left;
        const std::int64_t id = next_uni_stream;
        next_uni_stream += 4;
        return id;
    }
    // Bytes are joined per stream, so tests see the whole output however many writes it took. A
    // write after the end fails the test and is not recorded, while an empty write with fin set
    // still marks the stream as finished.
    void write_stream(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) override {
        ASSERT_FALSE(finished.contains(id)) << "stream " << id << " written after its end";
        auto& stream = written[id];
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        if (fin) finished.insert(id);
    }
    void reset_stream(std::int64_t id, std::uint64_t app_error) override { resets[id] = app_error; }
    // The limit applies to the whole datagram as handed over, including the session prefix the
    // connection puts in front. A refused datagram is not recorded.
    bool send_datagram(std::span<const std::uint8_t> payload) override {
        if (payload.size() > max_datagram) return false;
        datagrams.emplace_back(payload.begin(), payload.end());
        return true;
    }
    // Each test that uses this transport thereby also checks that the connection closes at most
    // once. The first error code is kept when a second call comes.
    void close(std::uint64_t app_error, std::string_view reason) override {
        ASSERT_FALSE(closed_with) << "closed twice";
        closed_with = app_error;
        close_reason = reason;
    }

    std::size_t uni_streams_left = 3;
    std::int64_t next_uni_stream = 3;  // server-initiated unidirectional
    std::size_t max_datagram = 1200;
    std::map<std::int64_t, Bytes> written;
    std::set<std::int64_t> finished;
    std::map<std::int64_t, std::uint64_t> resets;
    std::vector<Bytes> datagrams;
    std::optional<std::uint64_t> closed_with;
    std::string close_reason;
};

constexpr std::uint64_t code(H3Code c) { return static_cast<std::uint64_t>(c); }

// Client-initiated unidirectional ids are 2, 6, 10, 14, 18 and so on. Tests use 14 and 18 for
// extra streams, and 0, 4 and 8 for the client's bidirectional request streams.
constexpr std::int64_t CLIENT_CONTROL = 2;
constexpr std::int64_t CLIENT_ENCODER = 6;
constexpr std::int64_t CLIENT_DECODER = 10;

Bytes frame(std::uint64_t type, const Bytes& payload) {
    Bytes out;
    append_frame(out, type, payload);
    return out;
}

// Without `rest` this is just the stream type, which is enough to open a QPACK stream. The type is
// written once per stream, so later bytes for the same stream are sent without this helper.
Bytes uni_stream(std::uint64_t type, const Bytes& rest = {}) {
    Bytes out;
    append_varint(out, type);
    append(out, rest);
    return out;
}

// Chromium's SETTINGS, as its control stream carries them.
Bytes chromium_settings() {
    // This is the bare payload; the caller adds the frame around it. The last identifier is 0x1f *
    // 5 + 0x21 = 188, one of the reserved values that a receiver has to ignore.
    return encode_settings(std::vector<Setting>{{SETTING_QPACK_MAX_TABLE_CAPACITY, 65536},
                                                {SETTING_MAX_FIELD_SECTION_SIZE, 16384},
                                                {SETTING_QPACK_BLOCKED_STREAMS, 100},
                                                {SETTING_H3_DATAGRAM, 1},
                                                {0xffd277, 1},
                                                {SETTING_ENABLE_WEBTRANSPORT, 1},
                                                {0x1f * 5 + 0x21, 9}});  // GREASE
}

Bytes chromium_control_stream() {
    return uni_stream(STREAM_CONTROL, frame(FRAME_SETTINGS, chromium_settings()));
}

Bytes headers(const std::vector<HeaderField>& fields) {
    return frame(FRAME_HEADERS, test::request_block(fields, Coding::huffman));
}

Bytes connect_request(std::string_view path = "/good-token") {
    return headers(test::chromium_connect(path));
}

// The connection under test, its transport, and what its handlers saw.
struct Peer {
    // Members are initialized in the order they are declared, so the transport and the records
    // exist before the connection that uses them. Keep `connection` last.
    FakeTransport transport;
    std::vector<Request> asked;
    int opened = 0;
    int closed = 0;
    std::vector<Bytes> received;
    Http3ServerConnection connection{transport, handlers()};

    // The handlers capture `this`, so a copied or moved Peer would have handlers that still write
    // to the old one. Build it in place, as the tests do.
    Http3ServerConnection::Handlers handlers() {
        return {
            .accept =
                [this](const Request& request) {
                    // The request is recorded before the answer is given, so `asked` also counts
                    // refused paths. A request missing from it was turned down before the handler
                    // was consulted.
                    asked.push_back(request);
                    return request.path == "/good-token";
                },
            .session_open = [this] { ++opened; },
            .datagram = [this](std::span<const std::uint8_t> payload) { received.emplace_back(payload.begin(), payload.end()); },
            .session_closed = [this] { ++closed; },
        };
    }

    void send(std::int64_t id, const Bytes& bytes, bool fin = false) { connection.take_stream_data(id, bytes, fin); }

    // One call per byte makes each varint, frame header and payload arrive in pieces, so the
    // connection must keep its parsing state between calls. The stream is left open.
    void send_byte_by_byte(std::int64_t id, const Bytes& bytes) {
        for (const auto byte : bytes) connection.take_stream_data(id, Bytes{byte}, false);
    }

    // Our HEADERS on stream `id`, decoded.
    std::vector<HeaderField> response(std::int64_t id) {
        FrameReader reader;
        auto frames = reader.take(transport.written[id]);
        // Anything but exactly one HEADERS frame gives an empty list, and so does a field section
        // that fails to decode. Indexing `written` adds an empty entry for a stream that was never
        // written, which ends up here as well.
        if (!frames || frames->size() != 1 || frames->front().type != FRAME_HEADERS) return {};
        auto fields = decode_field_section(frames->front().payload);
        return fields ? *fields : std::vector<HeaderField>{};
    }

    // Relies on :status being the first field of the response. An empty string means that no
    // readable response was written, which is how tests check for a missing answer.
    std::string status(std::int64_t id) {
        const auto fields = response(id);
        return fields.empty() ? "" : fields.front().value;
    }
};

// A connection whose client sent its control stream and a CONNECT for the
// good token on `stream`.
struct OpenSession : Peer {
    // Doesn't check that the session really opened; a test that depends on it has to look at
    // `opened` or session_is_open(). Stream 4 is the default, and the tests that write to stream 4
    // or use datagram prefix 1 rely on it.
    explicit OpenSession(std::int64_t stream = 4) : stream_id(stream) {
        connection.start();
        send(CLIENT_CONTROL, chromium_control_stream());
        send(stream_id, connect_request());
    }
    std::int64_t stream_id;
};

// The ids fix the order of opening: control first, then the QPACK encoder, then the decoder.
// SETTINGS go out at start(), before anything has come from the client.
TEST(Http3ServerConnection, OpensItsControlAndQpackStreams) {
    Peer peer;
    peer.connection.start();
    const Bytes control = {
        0x00,                                // control stream
        0x04, 0x07,                          // SETTINGS, 7 bytes
        0x33, 0x01,                          // H3_DATAGRAM 1
        0xab, 0x60, 0x37, 0x42, 0x01,        // ENABLE_WEBTRANSPORT 1
    };
    EXPECT_EQ(peer.transport.written[3], control);
    EXPECT_EQ(peer.transport.written[7], Bytes{0x02});   // QPACK encoder
    EXPECT_EQ(peer.transport.written[11], Bytes{0x03});  // QPACK decoder
    EXPECT_TRUE(peer.transport.finished.empty()) << "critical streams stay open";
    EXPECT_FALSE(peer.transport.closed_with);
}

TEST(Http3ServerConnection, ClosesWhenNoStreamIsLeftForItsOwn) {
    Peer peer;
    // Two are enough for the control stream and one QPACK stream, so the third open fails and the
    // whole connection closes.
    peer.transport.uni_streams_left = 2;
    peer.connection.start();
    EXPECT_EQ(peer.transport.closed_with, code(H3Code::stream_creation_error));
}

// There are three outcomes: a session (200), a refusal with a status, and a stream reset for a
// malformed message. None of them may close the connection, since one bad request is an error of
// its stream alone.
TEST(Http3ServerConnection, AnswersEachKindOfRequest) {
    struct Case {
        const char* what;
        std::vector<HeaderField> fields;
        std::string status;  // empty: the stream is reset instead
        std::uint64_t reset = 0;
    };
    auto connect_with = [](std::string_view name, std::string_view value) {
        auto fields = test::chromium_connect("/good-token");
        for (auto& field : fields)
            if (field.name == name) field.value = value;
        return fields;
    };
    auto connect_without = [](std::string_view name) {
        std::vector<HeaderField> fields;
        for (auto& field : test::chromium_connect("/good-token"))
            if (field.name != name) fields.push_back(field);
        return fields;
    };
    // The 404 comes from the accept handler saying no, whereas the GET has the good path and still
    // gets 405 for its method. A CONNECT without :protocol but with :scheme is malformed and
    // reset, while the well-formed plain CONNECT gets an answer.
    const Case cases[] = {
        {"good CONNECT", test::chromium_connect("/good-token"), "200"},
        {"refused path", test::chromium_connect("/used-token"), "404"},
        {"wrong :scheme", connect_with(":scheme", "http"), "400"},
        {"other :protocol", connect_with(":protocol", "connect-udp"), "400"},
        {"missing :protocol", connect_without(":protocol"), "", code(H3Code::message_error)},
        {"missing :authority", connect_without(":authority"), "", code(H3Code::message_error)},
        {"upper-case name", connect_with("origin", "x") /* replaced below */, "", code(H3Code::message_error)},
        {"GET", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/good-token"}}, "405"},
        {"plain CONNECT", {{":method", "CONNECT"}, {":authority", "a:443"}}, "405"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer;
        peer.connection.start();
        peer.send(CLIENT_CONTROL, chromium_control_stream());
        auto fields = c.fields;
        // connect_with changes values and leaves names alone, so the upper-case name has to be
        // added here, on a copy of the case's fields.
        if (std::string_view(c.what) == "upper-case name") fields.push_back({"X-Custom", "1"});
        peer.send(0, headers(fields));
        EXPECT_FALSE(peer.transport.closed_with) << peer.transport.close_reason;
        EXPECT_EQ(peer.status(0), c.status);
        // status() is empty when no HEADERS were written, so the check above has already shown
        // that a reset request gets no response as well.
        if (c.status.empty()) {
            EXPECT_EQ(peer.transport.resets[0], c.reset);
            continue;
        }
        const bool accepted = c.status == "200";
        // An accepted CONNECT stream stays open because the session lives as long as it does. A
        // finished stream here would mean that the session had ended.
        EXPECT_EQ(peer.transport.finished.contains(0), !accepted) << "refusals end the stream";
        EXPECT_EQ(peer.opened, accepted ? 1 : 0);
        EXPECT_EQ(peer.connection.session_is_open(), accepted);
        if (accepted) {
            EXPECT_EQ(peer.response(0), (std::vector<HeaderField>{{":status", "200"},
                                                                  {"sec-webtransport-http3-draft", "draft02"}}));
            ASSERT_EQ(peer.asked.size(), 1u);
            EXPECT_EQ(peer.asked[0].origin, "https://localhost:8443");
        }
    }
}

// The limit covers the lifetime of the connection, not the sessions open at one moment. Stream 0
// holds the session, 4 is refused while it runs, and 8 is refused after it has ended.
TEST(Http3ServerConnection, AcceptsOneSessionPerConnection) {
    OpenSession peer(0);
    peer.send(4, connect_request());
    EXPECT_EQ(peer.status(0), "200");
    EXPECT_EQ(peer.status(4), "429");
    EXPECT_TRUE(peer.transport.finished.contains(4));
    EXPECT_EQ(peer.asked.size(), 1u) << "the second is refused without asking";
    // Still one after the first one ends.
    peer.send(0, {}, true);
    peer.send(8, connect_request());
    EXPECT_EQ(peer.status(8), "429");
    EXPECT_EQ(peer.opened, 1);
}

TEST(Http3ServerConnection, ClosesOnBadControlStreams) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, Bytes>> streams;
        H3Code code;
    };
    // This is a complete frame without the stream type. That is why it can be appended twice
    // behind a single type byte to send SETTINGS twice.
    const Bytes settings = frame(FRAME_SETTINGS, chromium_settings());
    // Entries of one case are sent in order and the last one is the offence. In the
    // duplicate-stream cases the first stream is valid, and the second uses the free id 14.
    // SETTINGS must come first on the control stream and must come only once, so GOAWAY in front
    // and a second SETTINGS are both refused, with different codes.
    const Case cases[] = {
        {"first frame not SETTINGS", {{CLIENT_CONTROL, uni_stream(STREAM_CONTROL, frame(FRAME_GOAWAY, {0x00}))}},
         H3Code::missing_settings},
        {"a repeated setting",
         {{CLIENT_CONTROL, uni_stream(STREAM_CONTROL, frame(FRAME_SETTINGS, {0x33, 0x01, 0x33, 0x01}))}},
         H3Code::settings_error},
        {"HTTP/2's ENABLE_PUSH", {{CLIENT_CONTROL, uni_stream(STREAM_CONTROL, frame(FRAME_SETTINGS, {0x02, 0x00}))}},
         H3Code::settings_error},
        {"SETTINGS twice", {{CLIENT_CONTROL, uni_stream(STREAM_CONTROL, [&] {
                                 Bytes twice = settings;
                                 append(twice, settings);
                                 return twice;
                             }())}},
         H3Code::frame_unexpected},
        {"HEADERS on the control stream", {{CLIENT_CONTROL, [&] {
                                               Bytes bytes = uni_stream(STREAM_CONTROL, settings);
                                               append(bytes, connect_request());
                                               return bytes;
                                           }()}},
         H3Code::frame_unexpected},
        {"a second control stream", {{CLIENT_CONTROL, uni_stream(STREAM_CONTROL, settings)},
                                     {14, uni_stream(STREAM_CONTROL, settings)}},
         H3Code::stream_creation_error},
        {"a second QPACK encoder stream",
         {{CLIENT_ENCODER, uni_stream(STREAM_QPACK_ENCODER)}, {14, uni_stream(STREAM_QPACK_ENCODER)}},
         H3Code::stream_creation_error},
        {"a push stream from the client", {{CLIENT_CONTROL, uni_stream(STREAM_PUSH, {0x00})}},
         H3Code::stream_creation_error},
        {"an HTTP/2 frame", {{CLIENT_CONTROL, uni_stream(STREAM_CONTROL, {0x06, 0x00})}}, H3Code::frame_unexpected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer;
        peer.connection.start();
        for (const auto& [id, bytes] : c.streams) peer.send(id, bytes);
        EXPECT_EQ(peer.transport.closed_with, code(c.code)) << peer.transport.close_reason;
        EXPECT_TRUE(peer.connection.is_closed());
        // The same code must be visible in two places: the one sent through the transport and the
        // one kept in failure(). The ASSERT guards the dereference below.
        ASSERT_TRUE(peer.connection.failure());
        EXPECT_EQ(peer.connection.failure()->code, c.code);
    }
}

// The control stream and both QPACK streams must last as long as the connection, so their end is
// fatal whether it comes as a fin or as a reset.
TEST(Http3ServerConnection, ClosesWhenACriticalStreamEnds) {
    struct Case {
        const char* what;
        std::int64_t id;
        Bytes opening;
        bool reset;  // else finished
    };
    const Case cases[] = {
        {"control finished", CLIENT_CONTROL, {}, false},  // opened with the session
        {"control reset", CLIENT_CONTROL, {}, true},
        {"QPACK encoder finished", CLIENT_ENCODER, uni_stream(STREAM_QPACK_ENCODER), false},
        {"QPACK decoder reset", CLIENT_DECODER, uni_stream(STREAM_QPACK_DECODER), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenSession peer;
        // The QPACK cases open their stream here, because the connection can't know a stream is
        // critical before it has read its type. For the control cases this sends zero bytes
        // without fin, which must change nothing, as the next check shows.
        peer.send(c.id, c.opening);
        ASSERT_FALSE(peer.transport.closed_with);
        if (c.reset)
            peer.connection.take_stream_reset(c.id);
        else
            peer.send(c.id, {}, true);
        EXPECT_EQ(peer.transport.closed_with, code(H3Code::closed_critical_stream));
        // The session sits on stream 4, which nobody touched. Its handler must still run, exactly
        // once, when the connection fails under it.
        EXPECT_EQ(peer.closed, 1) << "the session ends with the connection";
    }
}

// Unlike a malformed message, which costs its stream, these are framing or QPACK errors and close
// the whole connection.
TEST(Http3ServerConnection, ClosesOnBadRequestStreams) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool fin;
        H3Code code;
    };
    // Two zero prefix bytes, then 0x80: the top bit marks an indexed field line and the clear bit
    // after it selects the dynamic table. A static reference would start with 0xc0.
    Bytes dynamic_reference{0x00, 0x00, 0x80};  // indexed field line, dynamic table
    Bytes half_headers = connect_request();
    // The frame header still announces the full length, so the reader is waiting for one more byte
    // when the stream ends.
    half_headers.pop_back();
    const Case cases[] = {
        {"DATA before HEADERS", frame(FRAME_DATA, {0x01}), false, H3Code::frame_unexpected},
        {"SETTINGS on a request", frame(FRAME_SETTINGS, {}), false, H3Code::frame_unexpected},
        {"PUSH_PROMISE from a client", frame(FRAME_PUSH_PROMISE, {0x00, 0x00, 0x00}), false,
         H3Code::frame_unexpected},
        {"a dynamic table reference", frame(FRAME_HEADERS, dynamic_reference), false,
         H3Code::qpack_decompression_failed},
        {"the end inside a frame", half_headers, true, H3Code::frame_error},
        {"HEADERS over 16 KiB", {0x01, 0x80, 0x00, 0x40, 0x01}, false, H3Code::frame_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer;
        peer.connection.start();
        peer.send(CLIENT_CONTROL, chromium_control_stream());
        peer.send(0, c.bytes, c.fin);
        EXPECT_EQ(peer.transport.closed_with, code(c.code)) << peer.transport.close_reason;
    }
}

// The code depends on where the stream ends. With no bytes at all the reader is between frames, so
// the request is merely incomplete and its stream is reset. In the middle of a frame the framing
// itself is broken, and the connection closes.
TEST(Http3ServerConnection, ResetsAnIncompleteRequest) {
    Peer peer;
    peer.connection.start();
    peer.send(CLIENT_CONTROL, chromium_control_stream());
    peer.send(0, {}, true);
    EXPECT_EQ(peer.transport.resets[0], code(H3Code::request_incomplete));
    EXPECT_FALSE(peer.transport.closed_with);
    // Half a frame type, then the end: a frame cut short.
    peer.send(4, {0x40}, true);
    // 0x40 starts a two-byte varint whose second byte never comes. The earlier reset of stream 0
    // left the connection open, so this is its first close.
    EXPECT_EQ(peer.transport.closed_with, code(H3Code::frame_error));
}

TEST(Http3ServerConnection, ReadsEveryStreamSplitByteByByte) {
    // QPACK encoder bytes (Set Dynamic Table Capacity 0), the CONNECT before
    // the control stream: answered once the SETTINGS come.
    Peer peer;
    peer.connection.start();
    peer.send_byte_by_byte(CLIENT_ENCODER, uni_stream(STREAM_QPACK_ENCODER, {0x20}));
    peer.send_byte_by_byte(CLIENT_DECODER, uni_stream(STREAM_QPACK_DECODER, {0x81, 0x42}));
    // The request is complete here, yet whether the peer can take a session depends on its
    // SETTINGS. The connection must hold the request back without refusing it or losing it.
    peer.send_byte_by_byte(0, connect_request());
    EXPECT_EQ(peer.status(0), "") << "no answer before the peer's SETTINGS";
    // Nothing more is sent on stream 0. The answer has to be set off by the control stream, once
    // the last byte of SETTINGS is in.
    peer.send_byte_by_byte(CLIENT_CONTROL, chromium_control_stream());
    EXPECT_EQ(peer.status(0), "200");
    EXPECT_EQ(peer.opened, 1);
    EXPECT_FALSE(peer.transport.closed_with) << peer.transport.close_reason;
}

TEST(Http3ServerConnection, RefusesASessionWhenThePeerCannotTakeDatagrams) {
    Peer peer;
    peer.connection.start();
    // The same CONNECT succeeds elsewhere; the difference is that H3_DATAGRAM is absent from these
    // settings. Absence counts as no support, so the request gets a 400 and no session opens.
    peer.send(CLIENT_CONTROL, uni_stream(STREAM_CONTROL, frame(FRAME_SETTINGS, encode_settings(std::vector<Setting>{
                                                                                   {SETTING_ENABLE_WEBTRANSPORT, 1}}))));
    peer.send(0, connect_request());
    EXPECT_EQ(peer.status(0), "400");
    EXPECT_EQ(peer.opened, 0);
}

// Streams that carry WebTransport data are refused with an error on that stream, while a stream of
// a reserved type is left alone. Neither may disturb the connection or the session on stream 4.
TEST(Http3ServerConnection, IgnoresStreamsTheBridgeDoesNotUse) {
    OpenSession peer;
    peer.send(14, uni_stream(STREAM_WEBTRANSPORT_UNI, {0x04, 0xde, 0xad}));  // session 4, then data
    // 0x21 + 0x1f * 3 is 126, a reserved type that needs a two-byte varint. The bytes after it are
    // no valid frame, so reading them as one would show up as an error.
    peer.send(18, uni_stream(0x21 + 0x1f * 3, {0xff, 0xff}));                  // a reserved type
    Bytes bidi;
    append_varint(bidi, STREAM_WEBTRANSPORT_BIDI);
    append(bidi, {0x04, 0xbe, 0xef});
    peer.send(8, bidi);
    EXPECT_EQ(peer.transport.resets[14], code(H3Code::stream_creation_error)) << "told to stop sending";
    EXPECT_EQ(peer.transport.resets[8], code(H3Code::stream_creation_error));
    EXPECT_FALSE(peer.transport.resets.contains(18)) << "an unknown type is read and dropped";
    // A CONNECT stream's DATA after HEADERS (a capsule) is ignored.
    peer.send(4, frame(FRAME_DATA, {0x68, 0x43, 0x04, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(peer.transport.closed_with) << peer.transport.close_reason;
    // The DATA frame came without fin, so the CONNECT stream is still open and the session with
    // it.
    EXPECT_TRUE(peer.connection.session_is_open());
}

// A datagram starts with the session's stream id divided by 4, as a varint. For stream 4 that is
// 1, which takes one byte and is stripped before the handler sees the rest.
TEST(Http3ServerConnection, CarriesTheSessionsDatagramsOnly) {
    OpenSession peer(4);  // quarter stream id 1
    peer.connection.take_datagram(Bytes{0x01, 0x23, 0x28, 'h', 'i'});
    peer.connection.take_datagram(Bytes{0x00, 'n', 'o'});        // stream 0: not the session
    peer.connection.take_datagram(Bytes{0x40, 0x01, 'n', 'o'});  // 1 in two bytes: the session
    // The datagram for id 0 is dropped without an error. The prefix is compared by value and not
    // by bytes, so 0x40 0x01 matches as well, and both of its bytes are removed.
    ASSERT_EQ(peer.received.size(), 2u);
    EXPECT_EQ(peer.received[0], (Bytes{0x23, 0x28, 'h', 'i'}));
    EXPECT_EQ(peer.received[1], (Bytes{'n', 'o'}));

    EXPECT_TRUE(peer.connection.send_datagram(Bytes{0x23, 0x28, 'o', 'k'}));
    ASSERT_EQ(peer.transport.datagrams.size(), 1u);
    EXPECT_EQ(peer.transport.datagrams[0], (Bytes{0x01, 0x23, 0x28, 'o', 'k'}));
    // The room is what remains for the payload: 1200 less the one prefix byte. The two sends below
    // test that edge, since 1200 + 1 goes over the transport's limit and 1199 + 1 just fits.
    EXPECT_EQ(peer.connection.datagram_room(1200), 1199u);
    EXPECT_FALSE(peer.connection.send_datagram(Bytes(1200, 0))) << "too large for the transport";
    EXPECT_TRUE(peer.connection.send_datagram(Bytes(1199, 0)));
}

// Having no session is a normal state: incoming datagrams vanish, sending reports false and the
// room is 0, so callers can ask at any time without checking first.
TEST(Http3ServerConnection, DropsDatagramsWithoutASession) {
    Peer peer;
    peer.connection.start();
    peer.send(CLIENT_CONTROL, chromium_control_stream());
    peer.connection.take_datagram(Bytes{0x00, 'x'});
    EXPECT_TRUE(peer.received.empty());
    EXPECT_FALSE(peer.connection.send_datagram(Bytes{'x'}));
    EXPECT_EQ(peer.connection.datagram_room(1200), 0u);
    peer.connection.take_datagram(Bytes{0x40});  // a quarter stream id cut short
    // A prefix that can't be read is a protocol error even when there is no session that could
    // receive the datagram, so the whole connection closes.
    EXPECT_EQ(peer.transport.closed_with, code(H3Code::datagram_error));
}

TEST(Http3ServerConnection, ReportsTheSessionsEndOnce) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; they get
        // the session as an argument. A case that needs local state would need another type.
        void (*end)(OpenSession&);
        bool our_fin;
        std::optional<std::uint64_t> our_reset;
    };
    // Our side of stream 4 differs by cause. When the client finishes the stream or we end the
    // session, we finish it; when the client resets it, we reset it with no_error. Once the
    // connection itself is gone nothing more is written. A capsule that comes with the fin changes
    // nothing.
    const Case cases[] = {
        {"client finished the CONNECT stream", [](OpenSession& p) { p.send(4, {}, true); }, true, std::nullopt},
        {"client closed with a capsule",
         [](OpenSession& p) { p.send(4, frame(FRAME_DATA, {0x68, 0x43, 0x04, 0x00, 0x00, 0x00, 0x00}), true); }, true,
         std::nullopt},
        {"client reset the CONNECT stream", [](OpenSession& p) { p.connection.take_stream_reset(4); }, false,
         code(H3Code::no_error)},
        {"we ended it", [](OpenSession& p) { p.connection.end_session(); }, true, std::nullopt},
        {"the connection closed", [](OpenSession& p) { p.connection.take_connection_closed(); }, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenSession peer;
        ASSERT_EQ(peer.opened, 1);
        c.end(peer);
        // The handler also runs when we end the session ourselves, so it is the one place that
        // learns of each kind of end.
        EXPECT_EQ(peer.closed, 1);
        EXPECT_FALSE(peer.connection.session_is_open());
        EXPECT_EQ(peer.transport.finished.contains(4), c.our_fin);
        if (c.our_reset)
            EXPECT_EQ(peer.transport.resets[4], *c.our_reset);
        else
            EXPECT_FALSE(peer.transport.resets.contains(4));
        // Nothing after the end: no second report, no datagrams either way.
        peer.connection.end_session();
        // For the last case this is the same event a second time, and for the others a later one.
        // In both, `closed` must stay at 1.
        peer.connection.take_connection_closed();
        // Prefix 1 did belong to this session, so the datagram would be delivered if the ended
        // session were still remembered as open.
        peer.connection.take_datagram(Bytes{0x01, 'x'});
        EXPECT_EQ(peer.closed, 1);
        EXPECT_TRUE(peer.received.empty());
        EXPECT_FALSE(peer.connection.send_datagram(Bytes{'x'}));
    }
}

}  // namespace
}  // namespace wsbridge::h3
