/*
 * Opens one WebTransport session as a client over an in-memory QUIC connection, then wraps that
 * client in a loopback UDP socket. Calls that may move data end in State::advance(), which opens
 * the HTTP/3 streams after the handshake, reads newly delivered bytes and datagrams, and lets
 * settle() derive the session state from them. Nothing reaches the server until write_packets() is
 * called; the UDP wrapper does so in flush(). Its pump() receives, runs a due timer and flushes,
 * while wait() and run_until() repeat that under a deadline. Time is passed into the inner client,
 * so tests can drive it without a clock.
 */
#include "support/webtransport_client.hpp"

#include "webtransport/frames.hpp"
#include "webtransport/http3_server_connection.hpp"
#include "webtransport/varint.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace wsbridge::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The low two bits of a QUIC stream id tell who opened it and its kind: 0 client bidirectional, 1
// server bidirectional, 2 client unidirectional, 3 server unidirectional. So 3, 7 and 11 match.
bool is_server_uni(std::int64_t id) { return id % 4 == 3; }

// A server unidirectional stream as this client reads it: its type first,
// then frames on the control stream; the QPACK streams carry nothing this
// client needs (the server grants and uses no dynamic table).
struct PeerStream {
    // Offset into QuicClientStream::bytes, which keeps everything delivered; bytes before it have
    // been handled.
    std::size_t consumed = 0;
    std::optional<std::uint64_t> type;
    Bytes first_bytes;  // until the type's varint is whole
    // Lives as long as the stream, because take() is handed only fresh bytes and a frame may be
    // split between two deliveries.
    h3::FrameReader frames;
};

// Takes the first :status field and requires its whole value to be a number: "200" gives 200,
// while "20x" and an empty value give nullopt. The range is not checked here; settle_connecting()
// judges it.
std::optional<int> status_of(const std::vector<h3::HeaderField>& fields) {
    for (const auto& field : fields) {
        if (field.name != ":status") continue;
        int status = 0;
        const auto* end = field.value.data() + field.value.size();
        const auto [last, error] = std::from_chars(field.value.data(), end, status);
        if (error != std::errc() || last != end) return std::nullopt;
        return status;
    }
    return std::nullopt;
}

// A close by the server with application error 0x10c and reason "bye" reads "the QUIC connection
// closed (by the server, application error 0x10c: bye)". An empty reason drops the colon too.
std::string describe_close(const QuicClientClose& close) {
    return fmt::format("the QUIC connection closed ({}{} error {:#x}{}{})", close.by_peer ? "by the server, " : "",
                       close.application_error ? "application" : "transport", close.error_code,
                       close.reason.empty() ? "" : ": ", close.reason);
}

}  // namespace

// H3_DATAGRAM and ENABLE_WEBTRANSPORT are the two settings that settle_connecting() in turn
// demands from the server. The last identifier follows HTTP/3's reserved pattern 0x1f * N + 0x21,
// here with N = 7, which gives 0xfa.
std::vector<h3::Setting> WebTransportRequest::chromium_settings() {
    return {{h3::SETTING_QPACK_MAX_TABLE_CAPACITY, 65536},
            {h3::SETTING_MAX_FIELD_SECTION_SIZE, 16384},
            {h3::SETTING_QPACK_BLOCKED_STREAMS, 100},
            {h3::SETTING_H3_DATAGRAM, 1},
            {0xffd277, 1},
            {h3::SETTING_ENABLE_WEBTRANSPORT, 1},
            {0x1f * 7 + 0x21, 0x7a}};  // GREASE, which the server must ignore
}

// The switch names each state and has no default, so a compiler that checks enum switches can
// point out a newly added one. The final return serves values outside the enumeration.
const char* describe(SessionState state) {
    switch (state) {
        case SessionState::connecting: return "connecting";
        case SessionState::open: return "open";
        case SessionState::refused: return "refused";
        case SessionState::closed: return "closed";
        case SessionState::failed: return "failed";
    }
    return "?";
}

// The session starts as connecting and leaves that state through settle_connecting() or fail(). An
// open session becomes closed when the CONNECT stream or the connection ends. A protocol error
// moves any state to failed, which is final.
struct WebTransportClient::State {
    std::unique_ptr<QuicTestClient> quic;
    WebTransportRequest request;
    SessionState session = SessionState::connecting;
    // Set once, when start() begins, so a start that fails halfway is not tried again.
    bool started = false;
    // Empty until start() has opened the CONNECT stream; a session that is open always has it.
    std::optional<std::int64_t> connect_id;
    // Offset into the CONNECT stream's bytes, used like PeerStream::consumed.
    std::size_t connect_consumed = 0;
    h3::FrameReader response_frames;
    bool connect_ended = false;  // the server finished or reset the CONNECT stream
    std::optional<int> status;
    std::vector<h3::HeaderField> response_fields;
    std::optional<h3::Settings> peer_settings;
    std::map<std::int64_t, PeerStream> peer_streams;
    // Payloads for this session with the stream prefix already removed, waiting for
    // take_datagrams().
    std::vector<Bytes> datagrams;
    std::string failure;

    // Everything after a call that may have moved data: open the streams once
    // the handshake is done, read what the server sent, and settle the state.
    void advance() {
        // Has to come before the reads, since read_response() and read_datagrams() need the
        // CONNECT stream's id to recognise what belongs to the session.
        if (!started && quic->handshake_done()) start();
        if (started) {
            read_peer_streams();
            read_response();
            read_datagrams();
        }
        // Comes last because it judges what the reads above have just collected. It also runs
        // before the handshake is done, so a connection that dies early is reported.
        settle();
    }

    // Opens the control stream and both QPACK streams, then sends the CONNECT without waiting for
    // the server's SETTINGS; those are checked when the response is judged.
    void start() {
        started = true;
        Bytes settings_frame;
        // HTTP/3 requires SETTINGS to be the first frame on the control stream, so it goes out in
        // the same write as the stream type.
        h3::append_frame(settings_frame, h3::FRAME_SETTINGS, h3::encode_settings(request.settings));
        open_uni(h3::STREAM_CONTROL, settings_frame);
        open_uni(h3::STREAM_QPACK_ENCODER, {});
        open_uni(h3::STREAM_QPACK_DECODER, {});
        // open_uni() reports trouble through fail() and returns nothing, so the session state
        // shows whether one of the three streams could not be set up.
        if (session != SessionState::connecting) return;
        const auto id = quic->open_bidi_stream();
        if (!id) return fail(fmt::format("open the CONNECT stream: {:#}", id.error()));
        connect_id = *id;
        const std::vector<h3::HeaderField> fields{
            {":method", "CONNECT"},
            {":protocol", "webtransport"},
            {":scheme", "https"},
            {":authority", request.authority},
            {":path", request.path},
            {"sec-webtransport-http3-draft02", "1"},
            {"origin", request.origin},
        };
        Bytes headers;
        h3::append_frame(headers, h3::FRAME_HEADERS, h3::encode_field_section(fields));
        // Sent without FIN: the session lasts as long as this stream, and end_session() finishes
        // it later.
        if (auto written = quic->write_stream(*id, headers, false); !written)
            fail(fmt::format("write the CONNECT: {:#}", written.error()));
    }

    // A unidirectional HTTP/3 stream begins with its type as a varint; `after` follows directly.
    // The stream is left open, as the control and QPACK streams must last as long as the
    // connection.
    void open_uni(std::uint64_t type, std::span<const std::uint8_t> after) {
        const auto id = quic->open_uni_stream();
        if (!id) return fail(fmt::format("open the stream of type {:#x}: {:#}", type, id.error()));
        Bytes bytes;
        h3::append_varint(bytes, type);
        bytes.insert(bytes.end(), after.begin(), after.end());
        if (auto written = quic->write_stream(*id, bytes, false); !written)
            fail(fmt::format("write the stream of type {:#x}: {:#}", type, written.error()));
    }

    void read_peer_streams() {
        for (const auto& [id, stream] : quic->streams()) {
            if (!is_server_uni(id)) continue;
            auto& peer = peer_streams[id];
            // Only the part not seen before: with 10 bytes held and 6 consumed, the last 4 are
            // passed on.
            const auto fresh = std::span(stream.bytes).subspan(peer.consumed);
            peer.consumed = stream.bytes.size();
            if (!fresh.empty()) take_peer_bytes(peer, fresh);
            const bool critical = peer.type == h3::STREAM_CONTROL || peer.type == h3::STREAM_QPACK_ENCODER ||
                                  peer.type == h3::STREAM_QPACK_DECODER;
            // HTTP/3 forbids closing these streams while the connection lives. The check follows
            // take_peer_bytes(), so a type that arrives together with the FIN is already known; an
            // unknown type matches none of the three.
            if (critical && (stream.fin || stream.reset_code))
                fail(fmt::format("the server ended its critical stream {} (type {:#x})", id, *peer.type));
        }
    }

    // Collects the type, then hands the rest to the control stream's reader. If a two-byte type
    // arrives as 1 byte and then 5, the second call has had = 1, copies all 5, decodes a type of 2
    // bytes and skips 2 - 1 = 1 byte, leaving 4 bytes of content.
    void take_peer_bytes(PeerStream& peer, std::span<const std::uint8_t> bytes) {
        if (!peer.type) {
            const std::size_t had = peer.first_bytes.size();
            // Cannot wrap around: a varint has at most 8 bytes, so a type still unknown means
            // fewer than that are stored.
            const std::size_t wanted = std::min(bytes.size(), h3::VARINT_MAX_BYTES - had);
            peer.first_bytes.insert(peer.first_bytes.end(), bytes.begin(), bytes.begin() + wanted);
            const auto type = h3::decode_varint(peer.first_bytes);
            if (!type) return;
            peer.type = type->value;
            bytes = bytes.subspan(type->bytes - had);
        }
        if (peer.type == h3::STREAM_CONTROL) take_control_bytes(peer, bytes);
    }

    // May be called with no bytes, when a delivery ended exactly at the type. Frames are examined
    // until the first SETTINGS is stored, and that must be the stream's first frame.
    void take_control_bytes(PeerStream& peer, std::span<const std::uint8_t> bytes) {
        auto frames = peer.frames.take(bytes);
        if (!frames) return fail("the server's control stream: " + frames.error().describe());
        for (const auto& frame : *frames) {
            if (peer_settings) continue;  // GOAWAY and the like: nothing this client acts on
            if (frame.type != h3::FRAME_SETTINGS)
                return fail(fmt::format("the server's control stream begins with frame type {:#x}", frame.type));
            auto settings = h3::decode_settings(frame.payload);
            if (!settings) return fail("the server's SETTINGS: " + settings.error().describe());
            peer_settings = std::move(*settings);
        }
    }

    void read_response() {
        if (!connect_id) return;
        const auto found = quic->streams().find(*connect_id);
        if (found == quic->streams().end()) return;
        const auto& stream = found->second;
        const auto fresh = std::span(stream.bytes).subspan(connect_consumed);
        // Advances even once the status is known, so later bytes on this stream are passed over.
        // The server's end of the session is therefore noticed only through a FIN or reset.
        connect_consumed = stream.bytes.size();
        if (!fresh.empty() && !status) take_response_bytes(fresh);
        // Noted after the bytes are taken, so a response that arrives together with its FIN is
        // still read before settle() judges it.
        if (stream.fin || stream.reset_code) connect_ended = true;
    }

    void take_response_bytes(std::span<const std::uint8_t> bytes) {
        auto frames = response_frames.take(bytes);
        if (!frames) return fail("the CONNECT stream: " + frames.error().describe());
        for (const auto& frame : *frames) {
            if (frame.type != h3::FRAME_HEADERS)
                return fail(fmt::format("the CONNECT stream begins with frame type {:#x}", frame.type));
            auto fields = h3::decode_field_section(frame.payload);
            if (!fields) return fail("the response's HEADERS: " + fields.error().describe());
            // Stored before the status is checked, so a test can look at the fields of a response
            // that fails for a bad :status.
            response_fields = std::move(*fields);
            status = status_of(response_fields);
            if (!status) return fail("the response has no valid :status");
            return;  // the response's later frames (a body) are not read
        }
    }

    // A datagram begins with a varint holding the session's stream id divided by 4, which loses
    // nothing because client bidirectional ids are multiples of 4: stream 4 is announced as 1.
    // Datagrams with another prefix, or that come before the CONNECT stream exists, are dropped.
    void read_datagrams() {
        for (auto& datagram : quic->take_datagrams()) {
            const auto quarter = h3::decode_varint(datagram);
            if (!quarter || !connect_id || quarter->value != static_cast<std::uint64_t>(*connect_id) / 4) continue;
            datagram.erase(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(quarter->bytes));
            datagrams.push_back(std::move(datagram));
        }
    }

    // Changes nothing when called again without new input, so both advance() and write_packets()
    // may call it.
    void settle() {
        if (session == SessionState::connecting) settle_connecting();
        if (session == SessionState::open && (connect_ended || quic->closed())) session = SessionState::closed;
    }

    // The order decides the outcome. A closed connection counts first, so it gives failed even if
    // a response was read in the same call. A refusal comes next and does not wait for SETTINGS; a
    // success does.
    void settle_connecting() {
        if (const auto& close = quic->closed()) {
            // The certificate is blamed only if one was shown; a timeout before that leaves the
            // hint out.
            const bool untrusted = quic->certificate_seen() && !quic->certificate_trusted();
            return fail(describe_close(*close) + " before the session opened" +
                        (untrusted ? ": its certificate is not the one the hash names" : ""));
        }
        // 200 to 299 accepts the session; 199 and 300 both refuse it.
        if (status && (*status < 200 || *status > 299)) {
            session = SessionState::refused;
            return;
        }
        if (!status) {
            if (connect_ended) fail("the server ended the CONNECT stream without a response");
            return;
        }
        if (!peer_settings) return;  // the 200 came before the server's SETTINGS
        if (peer_settings->get(h3::SETTING_H3_DATAGRAM) != 1 || peer_settings->get(h3::SETTING_ENABLE_WEBTRANSPORT) != 1)
            return fail("the server's SETTINGS lack H3_DATAGRAM = 1 or ENABLE_WEBTRANSPORT = 1");
        // The server may already have finished the CONNECT stream by the time its SETTINGS arrive;
        // the session then goes straight to closed without ever being seen as open.
        session = connect_ended ? SessionState::closed : SessionState::open;
    }

    // The first failure is kept, since later ones are often consequences of it. States other than
    // failed, including open and closed, are overwritten.
    void fail(std::string why) {
        if (session == SessionState::failed) return;
        session = SessionState::failed;
        failure = std::move(why);
    }
};

WebTransportClient::WebTransportClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to delete it.
WebTransportClient::~WebTransportClient() = default;

// Sends nothing itself: the caller has to fetch the first handshake packets with write_packets().
Result<std::unique_ptr<WebTransportClient>> WebTransportClient::connect(QuicClientOptions quic,
                                                                        WebTransportRequest request, QuicTime now) {
    auto connection = QuicTestClient::connect(std::move(quic), now);
    if (!connection) return connection.error().context("start the WebTransport client");
    auto state = std::make_unique<State>();
    state->quic = std::move(*connection);
    state->request = std::move(request);
    return std::unique_ptr<WebTransportClient>(new WebTransportClient(std::move(state)));
}

// Replies and newly opened streams are only queued here; they leave with the next write_packets().
void WebTransportClient::receive(std::span<const std::uint8_t> datagram, QuicTime now) {
    state_->quic->receive(datagram, now);
    state_->advance();
}

std::vector<std::vector<std::uint8_t>> WebTransportClient::write_packets(QuicTime now, std::size_t max_packets) {
    state_->advance();  // the streams open in the first write after the handshake
    auto packets = state_->quic->write_packets(now, max_packets);
    // Looks at the connection again, so that a close recorded during the write shows in state()
    // without another call.
    state_->settle();
    return packets;
}

QuicTime WebTransportClient::expiry() const { return state_->quic->expiry(); }

void WebTransportClient::handle_expiry(QuicTime now) {
    state_->quic->handle_expiry(now);
    state_->advance();
}

SessionState WebTransportClient::state() const { return state_->session; }
std::optional<int> WebTransportClient::status() const { return state_->status; }
const std::vector<h3::HeaderField>& WebTransportClient::response_fields() const { return state_->response_fields; }
const std::optional<h3::Settings>& WebTransportClient::peer_settings() const { return state_->peer_settings; }
const std::string& WebTransportClient::failure() const { return state_->failure; }

// Refuses a payload unless the session is open and it fits datagram_room(). The open state also
// guarantees that connect_id can be dereferenced below.
bool WebTransportClient::send_datagram(std::span<const std::uint8_t> payload) {
    if (state_->session != SessionState::open || payload.size() > datagram_room()) return false;
    Bytes datagram;
    datagram.reserve(payload.size() + h3::VARINT_MAX_BYTES);
    h3::append_varint(datagram, static_cast<std::uint64_t>(*state_->connect_id) / 4);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return state_->quic->send_datagram(datagram);
}

std::vector<std::vector<std::uint8_t>> WebTransportClient::take_datagrams() {
    // Picks up datagrams that QUIC already holds but no advance() has sorted yet, for instance
    // after a test drove quic() directly.
    state_->read_datagrams();
    return std::exchange(state_->datagrams, {});
}

// The largest payload send_datagram() accepts now. On stream 0 the prefix takes 1 byte, so 1200
// bytes of QUIC room leave 1199; on stream 256 the prefix value 64 takes 2. Room no larger than
// the prefix gives 0 rather than an unsigned wrap.
std::size_t WebTransportClient::datagram_room() const {
    if (state_->session != SessionState::open) return 0;
    const std::size_t prefix = h3::varint_size(static_cast<std::uint64_t>(*state_->connect_id) / 4);
    const std::size_t quic_room = state_->quic->max_datagram_payload();
    return quic_room > prefix ? quic_room - prefix : 0;
}

// Queues a bare FIN on the CONNECT stream. state() stays open until the server ends its side or
// the connection closes.
void WebTransportClient::end_session() {
    if (!state_->connect_id) return;
    (void)state_->quic->write_stream(*state_->connect_id, {}, true);
}

// Only asks for the close; the frame leaves with the next write_packets(), and state() follows
// once the connection reports itself closed.
void WebTransportClient::close(std::uint64_t app_error_code) { state_->quic->close(app_error_code); }

std::optional<std::int64_t> WebTransportClient::connect_stream() const { return state_->connect_id; }
QuicTestClient& WebTransportClient::quic() { return *state_->quic; }
const QuicTestClient& WebTransportClient::quic() const { return *state_->quic; }

// --- over UDP ----------------------------------------------------------------

namespace {

// Port 0 makes bind() choose a free port. Port and address are stored in network byte order.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Reads errno, so it has to be called before any other system call can change it.
ErrorChain os_error(const std::string& step) {
    return ErrorChain::from(std::error_code(errno, std::system_category())).context(step);
}

}  // namespace

WebTransportUdpClient::WebTransportUdpClient(int fd, std::unique_ptr<WebTransportClient> client)
    : fd_(fd), client_(std::move(client)) {}

// Closes the socket without telling the server; a test that wants a CONNECTION_CLOSE sent calls
// close() first.
WebTransportUdpClient::~WebTransportUdpClient() { ::close(fd_); }

Result<std::unique_ptr<WebTransportUdpClient>> WebTransportUdpClient::start(const WebTransportUdpOptions& options) {
    // Non-blocking, because pump() reads until the socket is empty and would otherwise hang on the
    // last recv().
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error("open a UDP socket");
    auto local = loopback(0);
    const auto remote = loopback(options.server_port);
    socklen_t local_size = sizeof local;
    // Connected, so that only the server's packets arrive and an absent server shows as ECONNREFUSED.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
        // Built before ::close(), which may overwrite errno.
        auto error = os_error(fmt::format("bind a UDP socket to 127.0.0.1:{}", options.server_port));
        ::close(fd);
        return error;
    }
    QuicClientOptions quic;
    // The local address is the one getsockname() filled in, with the port the kernel chose, not
    // the port 0 passed to bind().
    quic.path = {QuicAddress::from(reinterpret_cast<const sockaddr*>(&local), local_size),
                 QuicAddress::from(reinterpret_cast<const sockaddr*>(&remote), sizeof remote)};
    quic.trusted_certificate = options.certificate_hash;
    quic.idle_timeout = options.idle_timeout;
    WebTransportRequest request;
    request.authority = fmt::format("127.0.0.1:{}", options.server_port);
    request.path = options.path;
    request.origin = options.origin;
    const auto now = QuicClock::now();
    auto client = WebTransportClient::connect(std::move(quic), std::move(request), now);
    if (!client) {
        ::close(fd);
        return client.error();
    }
    // From here on the object owns the descriptor and its destructor closes it; the error paths
    // above had to do that themselves.
    std::unique_ptr<WebTransportUdpClient> made(new WebTransportUdpClient(fd, std::move(*client)));
    // Sends the first handshake packets; without it the server would hear nothing until the first
    // pump().
    made->flush(now);
    return made;
}

// Drives the socket until the session leaves connecting. A timeout leaves the client usable and
// says how far it got, so a stalled handshake and an unanswered CONNECT read differently.
Result<void> WebTransportUdpClient::open(std::chrono::milliseconds timeout) {
    run_until([this] { return client_->state() != SessionState::connecting; }, timeout);
    switch (client_->state()) {
        case SessionState::open: return {};
        case SessionState::refused:
            // A refused session always has a status, as settle_connecting() sets that state only
            // after reading one.
            return ErrorChain(fmt::format("the server refused the session with status {}", *client_->status()));
        case SessionState::failed: return ErrorChain(client_->failure());
        case SessionState::closed: return ErrorChain("the session closed as it opened");
        case SessionState::connecting: break;
    }
    const char* stage = client_->quic().handshake_done() ? "the CONNECT was not answered" : "the QUIC handshake did not finish";
    return ErrorChain(fmt::format("no session within {} ms: {}", timeout.count(), stage));
}

void WebTransportUdpClient::pump() {
    for (;;) {
        const auto received = ::recv(fd_, receive_buffer_.data(), receive_buffer_.size(), 0);
        if (received < 0) {
            if (errno == EINTR || errno == ECONNREFUSED) continue;  // an ICMP error: the handshake times out later
            break;
        }
        client_->receive(std::span(receive_buffer_.data(), static_cast<std::size_t>(received)), QuicClock::now());
    }
    const auto now = QuicClock::now();
    // Checked after the socket is drained, since received packets can move the timer.
    if (client_->expiry() <= now) client_->handle_expiry(now);
    // Runs even when nothing arrived, as a handled timer or an earlier call may have left packets
    // to send.
    flush(now);
}

void WebTransportUdpClient::wait(std::chrono::milliseconds timeout) {
    const auto until_timer = client_->expiry() - QuicClock::now();
    // Sleeps until the QUIC timer or the timeout, whichever is sooner; an overdue timer gives 0.
    // Rounding up matters: 0.4 ms would become 0, and poll() would return at once and spin until
    // the timer was due.
    const auto wait_for = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(until_timer),
                                     std::chrono::milliseconds(0), timeout);
    pollfd entry{fd_, POLLIN, 0};
    (void)::poll(&entry, 1, static_cast<int>(wait_for.count()));
    pump();
}

// Pumps once before asking done(), so data already waiting counts even with a zero timeout. At the
// deadline done() is asked a last time and its answer returned.
bool WebTransportUdpClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = QuicClock::now() + timeout;
    pump();
    while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - QuicClock::now());
        if (left <= std::chrono::milliseconds(0)) return done();
        wait(left);
    }
    return true;
}

// True means that QUIC took the datagram, not that it arrived: QUIC does not retransmit DATAGRAM
// frames.
bool WebTransportUdpClient::send_datagram(std::span<const std::uint8_t> payload) {
    if (!client_->send_datagram(payload)) return false;
    flush(QuicClock::now());
    return true;
}

void WebTransportUdpClient::end_session() {
    client_->end_session();
    flush(QuicClock::now());
}

void WebTransportUdpClient::close(std::uint64_t app_error_code) {
    client_->close(app_error_code);
    flush(QuicClock::now());
}

std::uint16_t WebTransportUdpClient::local_port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// Writes until a batch comes back short: 130 packets go out as 64, 64 and 2. Exactly 64 need one
// more call, which returns none.
void WebTransportUdpClient::flush(QuicTime now) {
    constexpr std::size_t BATCH = 64;
    for (;;) {
        const auto packets = client_->write_packets(now, BATCH);
        for (const auto& packet : packets) (void)::send(fd_, packet.data(), packet.size(), 0);  // a lost one is retransmitted
        if (packets.size() < BATCH) return;
    }
}

}  // namespace wsbridge::test
