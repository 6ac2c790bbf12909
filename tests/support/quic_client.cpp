/*
 * Drives a QUIC client connection with ngtcp2 and GnuTLS without a socket or clock of its own: the
 * caller passes in datagrams and times and carries the returned packets. State owns the
 * connection, the TLS session and what was received; ngtcp2's callbacks reach it through
 * user_data. Stream bytes and datagrams are queued first and leave through write_packets, which
 * must also run after connect, receive, handle_expiry and close to let their frames out. The first
 * failure or close is kept in closed, and from then on no packet is read or written.
 */
#include "support/quic_client.hpp"

#include "quic/gnutls_handles.hpp"
#include "quic/quic_pacing.hpp"
#include "quic/quic_stream_buffer.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

namespace wsbridge::test {
namespace {

// ngtcp2 counts time in nanoseconds from an epoch of the caller's choice; here it is the clock's
// own epoch, which lets expiry convert back without an offset.
ngtcp2_tstamp timestamp_of(QuicTime time) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// The result borrows both socket addresses, so the QuicPath has to outlive it. The casts are there
// because ngtcp2's address type has no const pointer.
ngtcp2_path ngtcp2_path_of(const QuicPath& path) {
    return ngtcp2_path{
        {const_cast<sockaddr*>(path.local.data()), path.local.length},
        {const_cast<sockaddr*>(path.remote.data()), path.remote.length},
        nullptr,
    };
}

}  // namespace

QuicAddress loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return QuicAddress::from(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

struct QuicTestClient::State {
    // Must be filled in before start runs: the path, the ALPN names and the limits are read from
    // here, and verify_certificate reads the trusted hash during the handshake.
    QuicClientOptions options;
    // GnuTLS keeps a pointer to this member and ngtcp2 keeps one to the State, so a State must
    // stay at one address. Holding it in a unique_ptr gives that.
    ngtcp2_crypto_conn_ref conn_ref{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    // Each entry points into a string of options.alpn, which must not change while these are in
    // use.
    std::vector<gnutls_datum_t> alpn_datums;

    QuicStreamBuffers outgoing{16 * 1024 * 1024};
    std::deque<std::vector<std::uint8_t>> outgoing_datagrams;
    std::map<std::int64_t, QuicClientStream> streams;
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::optional<QuicClientClose> closed;
    // Set by close and turned into a packet by the next write_packets, after which closed is set
    // as well.
    std::optional<ngtcp2_connection_close_error> close_to_send;
    bool handshake_done = false;
    bool handshake_confirmed = false;
    bool certificate_trusted = false;
    bool certificate_seen = false;

    ~State() {
        // The connection uses the TLS session, and the session uses the credentials without
        // copying them, so they are released in that order. The checks let a State whose start
        // failed halfway be destroyed too.
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }

    static State& of(void* user_data) { return *static_cast<State*>(user_data); }

    void fail(int error) {
        // The first cause is kept; an error that follows from it must not overwrite it.
        if (closed) return;
        // Draining means the peer closed the connection, so the code and reason come from its
        // close frame. Other errors are local and are recorded with code 0 and ngtcp2's text.
        if (error == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error peer{};
            ngtcp2_conn_get_connection_close_error(conn, &peer);
            closed = QuicClientClose{peer.error_code,
                                     peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, true,
                                     std::string(reinterpret_cast<const char*>(peer.reason),
                                                 peer.reason ? peer.reasonlen : 0)};
            return;
        }
        closed = QuicClientClose{0, false, false, ngtcp2_strerror(error)};
    }

    // The only certificate trusted is the one whose SHA-256 the test names.
    static int verify_certificate(gnutls_session_t session) {
        // The session pointer is the conn_ref set in start_tls, not the State itself, because
        // ngtcp2's GnuTLS helpers expect that type there.
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto& state = of(ref->user_data);
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        if (!chain || count == 0) return -1;
        // The hash covers the DER bytes of the first certificate, the server's own. The rest of
        // the chain, the host name and the validity dates play no part in the decision.
        CertificateHash hash{};
        gnutls_hash_fast(GNUTLS_DIG_SHA256, chain[0].data, chain[0].size, hash.data());
        state.certificate_seen = true;
        state.certificate_trusted = hash == state.options.trusted_certificate;
        // A nonzero result makes GnuTLS abort the handshake. The two flags are stored before that,
        // so a test can tell a rejected certificate from one that never came.
        return state.certificate_trusted ? 0 : -1;
    }

    static void random_bytes(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, destination, length);
    }
    static int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length);
        cid->datalen = length;
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    // Opens the way for datagrams: write_one holds them back, and max_datagram_payload answers 0,
    // until this flag is set.
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        of(user_data).handshake_done = true;
        return 0;
    }
    // A client learns this from the server's HANDSHAKE_DONE frame, so it comes later than
    // completion, which is the client's own view.
    static int handshake_confirmed_by_server(ngtcp2_conn*, void* user_data) {
        of(user_data).handshake_confirmed = true;
        return 0;
    }
    static int stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                           const std::uint8_t* data, std::size_t length, void* user_data, void*) {
        // Indexing creates the entry, so a stream that carries nothing but its end still shows up,
        // with empty bytes and fin set.
        auto& stream = of(user_data).streams[stream_id];
        stream.bytes.insert(stream.bytes.end(), data, data + length);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin = true;
        // The bytes count as consumed at once, so both windows grow by the same amount. Without
        // this the server would stall after 1 MiB on a stream or 4 MiB on the connection, the
        // limits set in start.
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }
    static int stream_data_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t length,
                                 void* user_data, void*) {
        // The buffer takes the end of the acknowledged range, not its length: offset 1000 with
        // length 500 acknowledges up to 1500.
        of(user_data).outgoing.acknowledge(stream_id, offset + length);
        return 0;
    }
    static int stream_closed(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                             void*) {
        // Just the unsent side is let go. What was received stays in streams for the test to
        // inspect after the close.
        of(user_data).outgoing.drop(stream_id);
        return 0;
    }
    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data,
                            void*) {
        // Bytes that arrived before the reset are kept beside the code; a stream reset before any
        // data gets an entry here.
        of(user_data).streams[stream_id].reset_code = code;
        return 0;
    }
    static int datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* user_data) {
        of(user_data).datagrams.emplace_back(data, data + length);
        return 0;
    }
    static ngtcp2_conn* connection_of(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data).conn; }

    static ngtcp2_callbacks callbacks() {
        ngtcp2_callbacks callbacks{};
        // The ngtcp2_crypto functions do the packet protection and the TLS exchange, and find the
        // session through the native handle that start_tls sets. The callbacks from rand on are
        // the State's own.
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = random_bytes;
        callbacks.get_new_connection_id = new_connection_id;
        callbacks.handshake_completed = handshake_completed;
        callbacks.handshake_confirmed = handshake_confirmed_by_server;
        callbacks.recv_stream_data = stream_data;
        callbacks.acked_stream_data_offset = stream_data_acked;
        callbacks.stream_close = stream_closed;
        callbacks.stream_reset = stream_reset;
        callbacks.recv_datagram = datagram;
        return callbacks;
    }

    Result<void> start(ngtcp2_tstamp now) {
        ngtcp2_cid destination{};
        // The client invents the server's first connection ID; it must be random and at least 8
        // bytes long.
        destination.datalen = 18;
        gnutls_rnd(GNUTLS_RND_RANDOM, destination.data, destination.datalen);
        // With no ID of its own, the client's incoming short-header packets carry none, so the
        // caller has to tell clients apart by address.
        ngtcp2_cid source{};  // zero length, as Chromium's

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now;
        settings.max_tx_udp_payload_size = QUIC_MAX_UDP_PAYLOAD;
        // Without path MTU probing no packet outgrows the fixed payload size, which is also the
        // size of the buffer in write_packets.
        settings.no_pmtud = 1;

        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_bidi = 100;
        params.initial_max_streams_uni = 100;
        params.initial_max_stream_data_bidi_local = 1 << 20;
        params.initial_max_stream_data_bidi_remote = 1 << 20;
        params.initial_max_stream_data_uni = 1 << 20;
        params.initial_max_data = 4 << 20;
        params.max_datagram_frame_size = options.max_datagram_frame_size;
        // The option counts milliseconds and ngtcp2 wants nanoseconds: 30000 becomes 30 seconds.
        params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;

        const auto path = ngtcp2_path_of(options.path);
        const auto table = callbacks();
        // The locals passed by address may end with this function, since ngtcp2 copies them. The
        // State is passed as user_data and is kept by pointer.
        int rc = ngtcp2_conn_client_new(&conn, &destination, &source, &path, NGTCP2_PROTO_VER_V1, &table, &settings,
                                        &params, nullptr, this);
        if (rc != 0) return ErrorChain(ngtcp2_strerror(rc)).context("make QUIC client");
        return start_tls();
    }

    Result<void> start_tls() {
        int rc = gnutls_certificate_allocate_credentials(&credentials);
        // Each step runs only if those before it succeeded, so rc still holds the first error when
        // it is checked below. Whatever was allocated by then is freed by the destructor.
        if (rc == 0) rc = gnutls_init(&session, GNUTLS_CLIENT);
        if (rc == 0) rc = gnutls_priority_set_direct(session, gnutls::QUIC_PRIORITY, nullptr);
        if (rc == 0) rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
        if (rc == 0) rc = ngtcp2_crypto_gnutls_configure_client_session(session);
        for (const auto& protocol : options.alpn) {
            alpn_datums.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                                   static_cast<unsigned>(protocol.size())});
        }
        if (rc == 0 && !alpn_datums.empty()) {
            rc = gnutls_alpn_set_protocols(session, alpn_datums.data(), static_cast<unsigned>(alpn_datums.size()), 0);
        }
        // This is the name sent to the server; 9 is the length of "localhost". The certificate is
        // judged by its hash, not by this name.
        if (rc == 0) rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
        if (rc != 0) return ErrorChain(gnutls_strerror(rc)).context("start QUIC client TLS");
        gnutls_session_set_verify_function(session, verify_certificate);
        conn_ref.get_conn = connection_of;
        conn_ref.user_data = this;
        gnutls_session_set_ptr(session, &conn_ref);
        ngtcp2_conn_set_tls_native_handle(conn, session);
        return {};
    }

    // Fills one packet with as many queued datagrams and stream pieces as fit. Returns its size, 0
    // when nothing can be sent now, or a fatal ngtcp2 error. The MORE flags keep the packet open
    // between calls, so each round must pass the same buffer until a call returns something other
    // than WRITE_MORE. Datagrams go first. The blocked set belongs to the caller and spans the
    // packets of one write_packets call.
    ngtcp2_ssize write_one(std::span<std::uint8_t> packet, ngtcp2_tstamp now, std::set<std::int64_t>& blocked) {
        bool datagram_refused = false;
        for (;;) {
            if (handshake_done && !outgoing_datagrams.empty() && !datagram_refused) {
                const auto& front = outgoing_datagrams.front();
                ngtcp2_vec data{const_cast<std::uint8_t*>(front.data()), front.size()};
                int accepted = 0;
                const auto written = ngtcp2_conn_writev_datagram(conn, nullptr, nullptr, packet.data(), packet.size(),
                                                                 &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &data,
                                                                 1, now);
                // Popping comes before the result is examined, because a datagram can be accepted
                // both when the packet stays open and when it is finished.
                if (accepted) outgoing_datagrams.pop_front();
                if (written == NGTCP2_ERR_WRITE_MORE) continue;
                // ngtcp2 will not take this datagram, for instance because it exceeds the peer's
                // limit. It is discarded, since leaving it in front would repeat the same error
                // forever.
                if (written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
                    if (!accepted) outgoing_datagrams.pop_front();
                    continue;
                }
                // Congestion, or no room left by other frames: streams may still fit.
                if (written == 0 && !accepted) {
                    // Holds for this packet alone; the datagram stays queued and is tried again in
                    // the next one.
                    datagram_refused = true;
                    continue;
                }
                return written;
            }
            std::array<ngtcp2_vec, QuicStreamBuffers::MAX_VECTORS> vectors{};
            const auto pending = outgoing.next_to_send(blocked, vectors);
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (pending && pending->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            // Stream ID -1 carries no stream data. The call is still needed to send
            // acknowledgements and handshake data, and to finish a packet left open by an earlier
            // round.
            const std::int64_t stream_id = pending ? pending->stream_id : -1;
            ngtcp2_ssize accepted = -1;
            const auto written =
                ngtcp2_conn_writev_stream(conn, nullptr, nullptr, packet.data(), packet.size(), &accepted, flags,
                                          stream_id, vectors.data(), pending ? pending->vector_count : 0, now);
            const bool fin = (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0;
            if (written == NGTCP2_ERR_WRITE_MORE) {
                // The frame is in the open packet, so its bytes count as sent now; otherwise the
                // next round would offer them again.
                outgoing.mark_sent(stream_id, static_cast<std::size_t>(accepted), fin);
                // No progress and no end of stream: without blocking it, the same stream would be
                // picked again without end.
                if (accepted == 0 && !fin) blocked.insert(stream_id);
                continue;
            }
            // This stream's flow-control window is used up, but others may still have room. The
            // caller's set is new on each write_packets call, so the stream is retried after the
            // server grants more.
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                blocked.insert(stream_id);
                continue;
            }
            // The stream can no longer be written to, so its queued bytes are dropped and the loop
            // goes on with the rest.
            if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                outgoing.drop(stream_id);
                continue;
            }
            // A finished packet may hold a last piece of this stream. When it holds none, accepted
            // stays negative and the bytes remain queued.
            if (written >= 0 && pending && accepted >= 0) {
                outgoing.mark_sent(stream_id, static_cast<std::size_t>(accepted), fin);
            }
            return written;
        }
    }
};

QuicTestClient::QuicTestClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
QuicTestClient::~QuicTestClient() = default;

Result<std::unique_ptr<QuicTestClient>> QuicTestClient::connect(QuicClientOptions options, QuicTime now) {
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    // The options are moved in first because start reads them. Nothing is sent yet: the first
    // handshake packet comes from write_packets.
    if (auto started = state->start(timestamp_of(now)); !started) return started.error();
    return std::unique_ptr<QuicTestClient>(new QuicTestClient(std::move(state)));
}

void QuicTestClient::receive(std::span<const std::uint8_t> datagram, QuicTime now) {
    auto& state = *state_;
    if (state.closed) return;
    const auto path = ngtcp2_path_of(state.options.path);
    const int rc = ngtcp2_conn_read_pkt(state.conn, &path, nullptr, datagram.data(), datagram.size(), timestamp_of(now));
    // A discarded packet is one ngtcp2 could not use and leaves the connection intact. Any other
    // error ends it.
    if (rc != 0 && rc != NGTCP2_ERR_DISCARD_PKT) state.fail(rc);
}

std::vector<std::vector<std::uint8_t>> QuicTestClient::write_packets(QuicTime now, std::size_t max_packets) {
    auto& state = *state_;
    std::vector<std::vector<std::uint8_t>> packets;
    std::array<std::uint8_t, QUIC_MAX_UDP_PAYLOAD> packet{};
    const auto timestamp = timestamp_of(now);
    // A requested close goes ahead of queued data, which is then never sent. This one packet is
    // the last the client writes, and closed records it as an application close made on this side.
    if (state.close_to_send && !state.closed) {
        const auto written = ngtcp2_conn_write_connection_close(state.conn, nullptr, nullptr, packet.data(),
                                                                packet.size(), &*state.close_to_send, timestamp);
        if (written > 0) packets.emplace_back(packet.data(), packet.data() + written);
        state.closed = QuicClientClose{state.close_to_send->error_code, true, false, "closed by the client"};
        return packets;
    }
    if (state.closed) return packets;
    std::set<std::int64_t> blocked;
    while (packets.size() < max_packets) {
        const auto written = state.write_one(packet, timestamp, blocked);
        // Packets built before the failure are still returned. A result of 0 instead means there
        // is nothing to send or congestion control forbids it.
        if (written < 0) {
            state.fail(static_cast<int>(written));
            break;
        }
        if (written == 0) break;
        packets.emplace_back(packet.data(), packet.data() + written);
    }
    pace_after_write(state.conn, timestamp);
    return packets;
}

QuicTime QuicTestClient::expiry() const {
    if (state_->closed) return QuicTime::max();
    const auto expiry = ngtcp2_conn_get_expiry(state_->conn);
    // ngtcp2 reports the largest value when no timer is armed. It is mapped to the clock's maximum
    // here, because converting it would give a meaningless time.
    if (expiry == UINT64_MAX) return QuicTime::max();
    return QuicTime(std::chrono::duration_cast<QuicClock::duration>(std::chrono::nanoseconds(expiry)));
}

void QuicTestClient::handle_expiry(QuicTime now) {
    if (state_->closed) return;
    // Passing the idle timeout is reported as an error here, and so ends up in closed. Otherwise
    // loss recovery may have packets ready, which write_packets collects.
    if (const int rc = ngtcp2_conn_handle_expiry(state_->conn, timestamp_of(now)); rc != 0) state_->fail(rc);
}

// Fails while the server's stream limit is used up, and so also before its transport parameters
// have arrived. The client's bidirectional IDs run 0, 4, 8.
Result<std::int64_t> QuicTestClient::open_bidi_stream() {
    std::int64_t id = -1;
    if (const int rc = ngtcp2_conn_open_bidi_stream(state_->conn, &id, nullptr); rc != 0) {
        return ErrorChain(ngtcp2_strerror(rc));
    }
    return id;
}

// The same limits apply, counted separately; these IDs run 2, 6, 10.
Result<std::int64_t> QuicTestClient::open_uni_stream() {
    std::int64_t id = -1;
    if (const int rc = ngtcp2_conn_open_uni_stream(state_->conn, &id, nullptr); rc != 0) {
        return ErrorChain(ngtcp2_strerror(rc));
    }
    return id;
}

Result<void> QuicTestClient::write_stream(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) {
    return state_->outgoing.append(stream_id, bytes, fin);
}

void QuicTestClient::reset_stream(std::int64_t stream_id, std::uint64_t app_error_code) {
    // The queued bytes go first, so write_one does not offer data for a stream that is being shut
    // down. The reset itself leaves with the next write_packets.
    state_->outgoing.drop(stream_id);
    ngtcp2_conn_shutdown_stream(state_->conn, stream_id, app_error_code);
}

bool QuicTestClient::send_datagram(std::span<const std::uint8_t> payload) {
    // Before the handshake is done the maximum is 0, so any payload with bytes in it is refused.
    // True means queued, not delivered.
    if (payload.size() > max_datagram_payload()) return false;
    state_->outgoing_datagrams.emplace_back(payload.begin(), payload.end());
    return true;
}

std::size_t QuicTestClient::max_datagram_payload() const {
    if (!state_->handshake_done) return 0;
    const auto* peer = ngtcp2_conn_get_remote_transport_params(state_->conn);
    if (!peer || peer->max_datagram_frame_size == 0) return 0;
    // Short header with our 16-byte destination, 4-byte packet number, tag; frame type and a 2-byte length.
    const std::size_t room = QUIC_MAX_UDP_PAYLOAD - (1 + ngtcp2_conn_get_dcid(state_->conn)->datalen + 4 + 16) - 3;
    // With a 16-byte ID the header and tag take 1 + 16 + 4 + 16 = 37 bytes and the frame 3 more,
    // leaving the UDP payload less 40. The peer's limit counts the whole frame, so 1000 allows 997
    // bytes.
    return std::min<std::size_t>(room, peer->max_datagram_frame_size - 3);
}

void QuicTestClient::close(std::uint64_t app_error_code) {
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(&error, app_error_code, nullptr, 0);
    // Calling this again before write_packets replaces the code. If the connection has already
    // ended, the request has no effect.
    state_->close_to_send = error;
}

bool QuicTestClient::handshake_done() const {
    return state_->handshake_done;
}
bool QuicTestClient::handshake_confirmed() const {
    return state_->handshake_confirmed;
}
bool QuicTestClient::certificate_trusted() const {
    return state_->certificate_trusted;
}
bool QuicTestClient::certificate_seen() const {
    return state_->certificate_seen;
}
std::string QuicTestClient::alpn() const {
    gnutls_datum_t selected{};
    // Until a protocol has been agreed GnuTLS returns an error, which becomes an empty string.
    if (gnutls_alpn_get_selected_protocol(state_->session, &selected) != 0) return {};
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}
const std::map<std::int64_t, QuicClientStream>& QuicTestClient::streams() const {
    return state_->streams;
}
const std::vector<std::vector<std::uint8_t>>& QuicTestClient::datagrams() const {
    return state_->datagrams;
}
std::vector<std::vector<std::uint8_t>> QuicTestClient::take_datagrams() {
    // Leaves the list empty, so the next call returns just what arrived in between; datagrams
    // shows the list without clearing it.
    return std::exchange(state_->datagrams, {});
}
const std::optional<QuicClientClose>& QuicTestClient::closed() const {
    return state_->closed;
}

}  // namespace wsbridge::test
