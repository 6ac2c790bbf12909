/*
 * Runs the server side of one QUIC connection on ngtcp2 with GnuTLS, doing no socket I/O of its
 * own: datagrams come in through accept and receive, and finished packets go out through the sink
 * given to write_packets. The library calls back into State while it reads a packet, and State
 * passes stream data, datagrams and connection IDs on to the listener. Sending is split in two:
 * write_stream, send_datagram and close only queue or record, and write_packets later turns that
 * into packets. The caller therefore runs write_packets after feeding input, after queuing output
 * and after handle_expiry, and uses expiry to know when to wake up.
 */
#include "quic/quic_connection.hpp"

#include "quic/quic_pacing.hpp"
#include "quic/quic_stream_buffer.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>

#include <array>
#include <deque>
#include <set>

namespace wsbridge {
namespace {

constexpr std::string_view ALPN_H3 = "h3";
// A 1-RTT packet's fixed cost: first byte, the longest packet number, the AEAD tag.
constexpr std::size_t SHORT_HEADER_OVERHEAD = 1 + 4 + 16;

// The library counts time in nanoseconds as an unsigned number. Every call on one connection must
// take its time from the same clock, because the library compares these values with each other.
ngtcp2_tstamp timestamp_of(QuicTime time) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// The library reports "no timer set" as UINT64_MAX. Cast to a signed count it would become -1, a
// moment just before the clock's epoch, and the caller would wake at once instead of never.
QuicTime time_of(ngtcp2_tstamp timestamp) {
    if (timestamp == UINT64_MAX) return QuicTime::max();
    return QuicTime(std::chrono::duration_cast<QuicClock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(timestamp))));
}

// The result borrows the addresses of `path`, so `path` must outlive it. The casts only satisfy
// the C struct, whose address pointers are not const.
ngtcp2_path ngtcp2_path_of(const QuicPath& path) {
    return ngtcp2_path{
        {const_cast<sockaddr*>(path.local.data()), path.local.length},
        {const_cast<sockaddr*>(path.remote.data()), path.remote.length},
        nullptr,
    };
}

// Length of a QUIC variable-length integer. Two bits of the first byte hold the length, so one
// byte carries 6 bits of value (up to 63), two carry 14 (up to 16383) and four carry 30.
std::size_t varint_length(std::uint64_t value) {
    if (value < 64) return 1;
    if (value < 16384) return 2;
    if (value < 1073741824) return 4;
    return 8;
}

// The largest payload whose DATAGRAM frame (type, length, payload) fits in frame_room.
std::size_t datagram_payload_within(std::size_t frame_room) {
    // The length field's own size depends on the payload, so each size is tried from the smallest.
    // With frame_room 100, a one-byte length leaves 98, which needs two bytes and is rejected; a
    // two-byte length leaves 97, which fits. With frame_room 66 the answer is 63, because 64 would
    // need the longer length field.
    for (std::size_t length_size : {1u, 2u, 4u, 8u}) {
        if (frame_room < 1 + length_size) return 0;
        const std::size_t payload = frame_room - 1 - length_size;
        if (varint_length(payload) <= length_size) return payload;
    }
    return 0;
}

// Copies the text, since error.reason only points at memory held elsewhere; a null pointer gives
// an empty string.
std::string reason_text(const ngtcp2_connection_close_error& error) {
    return std::string(reinterpret_cast<const char*>(error.reason), error.reason ? error.reasonlen : 0);
}

// The handshake fails unless the client offered "h3": ALPN_MANDATORY alone
// lets a ClientHello without the extension through.
int require_h3(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    gnutls_datum_t selected{};
    // An error here also covers the client that sent no ALPN extension at all, for which nothing
    // was selected. A non-zero return makes GnuTLS abort the handshake.
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    const std::string_view protocol(reinterpret_cast<const char*>(selected.data), selected.size);
    return protocol == ALPN_H3 ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

}  // namespace

// Everything the connection owns, and the target of the C callbacks. The library and the TLS
// session both keep raw pointers into this object, so it must stay at one address: it lives behind
// a unique_ptr and cannot be copied.
struct QuicConnection::State {
    // Declared before the handles' cleanup matters: members are destroyed after the destructor's
    // body, so the context and the identity outlast the session that uses their priority and
    // credentials.
    std::shared_ptr<const QuicServerContext> context;
    std::shared_ptr<const QuicIdentity> identity;  // the one this connection's handshake used
    // Not owned and may be null; each use checks it. Whoever set it must replace or clear it
    // through set_listener before destroying it.
    QuicConnectionListener* listener = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    QuicConnectionId original_destination;

    QuicStreamBuffers streams;
    // Payloads waiting for write_one, oldest first. They stay here until the handshake is done.
    std::deque<std::vector<std::uint8_t>> datagrams;

    // Moves only forward: open to closing to closed when this side has a CONNECTION_CLOSE to send,
    // or straight from open to closed when there is nothing to send. Only an open connection reads
    // packets or accepts new output.
    enum class Phase : std::uint8_t { open, closing, closed };
    Phase phase = Phase::open;
    bool handshake_done = false;
    // While closing: the CONNECTION_CLOSE to write and the reason to report.
    ngtcp2_connection_close_error close_error{};
    std::string close_reason_phrase;  // close_error.reason points into it
    QuicCloseReason close_reason;

    State(std::shared_ptr<const QuicServerContext> server, QuicConnectionListener* events)
        : context(std::move(server)), identity(context->identity()), listener(events),
          streams(context->limits().max_buffered_stream_bytes) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Either handle may still be null when start failed half way. The connection goes first, as it
    // refers to the session through its native TLS handle.
    ~State() {
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
    }

    static State& of(void* user_data) { return *static_cast<State*>(user_data); }

    // Reached at most once per connection, since fail requires the open phase and write_close runs
    // only in the closing one. The listener is called from inside a running method, and callers
    // such as write_packets still read the state afterwards, so the listener must not destroy the
    // connection here.
    void report_closed(QuicCloseReason reason) {
        phase = Phase::closed;
        if (listener) listener->on_closed(reason);
    }

    // A library error: either the connection is already over (the peer
    // closed, or a timer ran out), or we owe the peer a CONNECTION_CLOSE.
    void fail(int error) {
        // The first reason wins: a later error must not replace a close that is already recorded
        // or reported.
        if (phase != Phase::open) return;
        switch (error) {
            case NGTCP2_ERR_DRAINING: return report_closed(peer_close_reason());
            case NGTCP2_ERR_IDLE_CLOSE: return report_closed({QuicCloseKind::idle_timeout, 0, false, "idle timeout"});
            case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
                return report_closed({QuicCloseKind::handshake_timeout, 0, false, "handshake timeout"});
            case NGTCP2_ERR_DROP_CONN:
                return report_closed({QuicCloseKind::failed, 0, false, ngtcp2_strerror(error)});
            default: break;
        }
        // A TLS failure is sent as the QUIC error that carries the alert, so the peer learns the
        // TLS cause. QUIC maps alert n to 0x100 + n; alert 120, for instance, becomes 0x178.
        if (error == NGTCP2_ERR_CRYPTO) {
            const auto alert = ngtcp2_conn_get_tls_alert(conn);
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&close_error, alert, nullptr, 0);
            close_reason = {QuicCloseKind::failed, close_error.error_code, false, fmt::format("TLS alert {}", alert)};
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&close_error, error, nullptr, 0);
            close_reason = {QuicCloseKind::failed, close_error.error_code, false, ngtcp2_strerror(error)};
        }
        // The listener hears nothing yet. write_close sends the packet and then reports
        // close_reason, so write_packets has to run once more.
        phase = Phase::closing;
    }

    QuicCloseReason peer_close_reason() const {
        ngtcp2_connection_close_error error{};
        ngtcp2_conn_get_connection_close_error(conn, &error);
        const bool application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        return {QuicCloseKind::peer_closed, error.error_code, application, reason_text(error)};
    }

    // Sends the one CONNECTION_CLOSE and ends the connection. The connection counts as closed even
    // if no packet could be made, so a failing write is not retried forever. The return value is
    // the number of packets given to the sink, 0 or 1.
    std::size_t write_close(const QuicPacketSink& sink, ngtcp2_tstamp now) {
        ngtcp2_path_storage path;
        ngtcp2_path_storage_zero(&path);
        std::array<std::uint8_t, QUIC_MAX_UDP_PAYLOAD> packet{};
        const auto written = ngtcp2_conn_write_connection_close(conn, &path.path, nullptr, packet.data(), packet.size(),
                                                                &close_error, now);
        if (written > 0) {
            sink({packet.data(), static_cast<std::size_t>(written)},
                 QuicAddress::from(path.path.remote.addr, path.path.remote.addrlen));
        }
        report_closed(close_reason);
        return written > 0 ? 1 : 0;
    }

    // One packet: queued datagrams first (they are the latency-bound
    // traffic), then stream data, coalesced while the library asks for more.
    ngtcp2_ssize write_one(ngtcp2_path_storage& path, std::span<std::uint8_t> packet, ngtcp2_tstamp now,
                           std::set<std::int64_t>& blocked) {
        // Lasts for this packet only, so the queued datagram is offered again for the next one.
        // Without it the loop would keep offering the same refused datagram and never reach the
        // streams.
        bool datagram_refused = false;
        for (;;) {
            if (handshake_done && !datagrams.empty() && !datagram_refused) {
                const auto& front = datagrams.front();
                ngtcp2_vec data{const_cast<std::uint8_t*>(front.data()), front.size()};
                int accepted = 0;
                // With the MORE flag the library may leave the packet unfinished and return
                // NGTCP2_ERR_WRITE_MORE. The following call must then continue with the same
                // buffer, which is why the cases below loop instead of returning.
                const auto written =
                    ngtcp2_conn_writev_datagram(conn, &path.path, nullptr, packet.data(), packet.size(), &accepted,
                                                NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &data, 1, now);
                // DATAGRAM frames are not retransmitted, so the payload can go as soon as it is in
                // a packet. Stream bytes differ: they are released through acknowledge.
                if (accepted) datagrams.pop_front();
                if (written == NGTCP2_ERR_WRITE_MORE) continue;
                if (written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
                    if (!accepted) datagrams.pop_front();  // the peer cannot take it: drop it
                    continue;
                }
                // Congestion, or no room left by other frames: streams may still fit.
                if (written == 0 && !accepted) {
                    datagram_refused = true;
                    continue;
                }
                return written;
            }
            std::array<ngtcp2_vec, QuicStreamBuffers::MAX_VECTORS> vectors{};
            const auto pending = streams.next_to_send(blocked, vectors);
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            // A stream_id of -1 means no stream data. The call is still needed: it finishes a
            // packet begun above and writes what the library itself has to send, such as
            // acknowledgements, handshake data and retransmissions.
            std::int64_t stream_id = -1;
            std::size_t vector_count = 0;
            if (pending) {
                stream_id = pending->stream_id;
                vector_count = pending->vector_count;
                if (pending->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize accepted = -1;
            const auto written = ngtcp2_conn_writev_stream(conn, &path.path, nullptr, packet.data(), packet.size(),
                                                           &accepted, flags, stream_id, vectors.data(), vector_count,
                                                           now);
            // The stream's bytes are in the packet but there is room for more. They are marked as
            // sent first, so that next_to_send goes on behind them.
            if (written == NGTCP2_ERR_WRITE_MORE) {
                streams.mark_sent(stream_id, static_cast<std::size_t>(accepted), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
                if (accepted == 0 && !(flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) blocked.insert(stream_id);
                continue;
            }
            // The stream has used up the peer's flow-control window. It is skipped for the rest of
            // this write_packets call, as `blocked` is shared by all its packets, while other
            // streams can still send.
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                blocked.insert(stream_id);
                continue;
            }
            // Nothing can be sent on this stream any more. Its buffer is dropped, or next_to_send
            // could offer it again and the loop would not end.
            if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                streams.drop(stream_id);
                continue;
            }
            // The packet is complete. `accepted` stays negative when it holds no stream frame, and
            // then nothing may be marked as sent.
            if (written >= 0 && pending && accepted >= 0) {
                streams.mark_sent(stream_id, static_cast<std::size_t>(accepted), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
            }
            // Zero means there is nothing to send now or congestion control forbids it; a negative
            // value is an error for fail.
            return written;
        }
    }

    // --- the library's callbacks ---------------------------------------------

    static void random_bytes(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, destination, length);
    }

    // The library wants a further ID the client may address this connection by. The listener is
    // told so that packets carrying it can be routed here. The reset token is derived from the ID
    // and the context's secret, so it can be computed again from the ID alone.
    static int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                 void* user_data) {
        auto& state = of(user_data);
        if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        cid->datalen = length;
        const auto& secret = state.context->static_secret();
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        if (state.listener) state.listener->on_connection_id_added(QuicConnectionId({cid->data, cid->datalen}));
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        auto& state = of(user_data);
        if (state.listener) state.listener->on_connection_id_retired(QuicConnectionId({cid->data, cid->datalen}));
        return 0;
    }

    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        auto& state = of(user_data);
        state.handshake_done = true;
        if (state.listener) state.listener->on_handshake_done();
        return 0;
    }

    static int stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                           const std::uint8_t* data, std::size_t length, void* user_data, void*) {
        auto& state = of(user_data);
        if (state.listener) {
            state.listener->on_stream_data(stream_id, {data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        }
        // Handed over at once, so the window opens again at once: the
        // windows only bound what the library holds out of order.
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }

    // The library reports acknowledged ranges in order, without gaps, so the end of this range is
    // the point up to which the peer has everything. Offset 1000 with length 200 releases the
    // bytes before 1200.
    static int stream_data_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t length,
                                 void* user_data, void*) {
        of(user_data).streams.acknowledge(stream_id, offset + length);
        return 0;
    }

    static int stream_closed(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                             void*) {
        of(user_data).streams.drop(stream_id);
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                            void* user_data, void*) {
        auto& state = of(user_data);
        if (state.listener) state.listener->on_stream_reset(stream_id, app_error_code);
        return 0;
    }

    static int datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* user_data) {
        auto& state = of(user_data);
        if (state.listener) state.listener->on_datagram({data, length});
        return 0;
    }

    // The TLS glue starts from the session, whose user pointer is conn_ref, and comes through here
    // to the ngtcp2 connection.
    static ngtcp2_conn* connection_of(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data).conn; }

    static ngtcp2_callbacks callbacks() {
        ngtcp2_callbacks callbacks{};
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = random_bytes;
        callbacks.get_new_connection_id = new_connection_id;
        callbacks.remove_connection_id = remove_connection_id;
        callbacks.handshake_completed = handshake_completed;
        callbacks.recv_stream_data = stream_data;
        callbacks.acked_stream_data_offset = stream_data_acked;
        callbacks.stream_close = stream_closed;
        callbacks.stream_reset = stream_reset;
        callbacks.recv_datagram = datagram;
        return callbacks;
    }

    // --- set-up --------------------------------------------------------------

    Result<void> start(const ngtcp2_pkt_hd& initial, const QuicPath& path, ngtcp2_tstamp now) {
        const auto& limits = context->limits();
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now;
        settings.max_tx_udp_payload_size = QUIC_MAX_UDP_PAYLOAD;
        // Without path MTU discovery packets never grow beyond QUIC_MAX_UDP_PAYLOAD, the size of
        // the packet buffers used for writing.
        settings.no_pmtud = 1;
        // The library takes nanoseconds and the limit is counted in milliseconds: 10000 becomes
        // 10,000,000,000, ten seconds.
        settings.handshake_timeout = static_cast<ngtcp2_duration>(limits.handshake_timeout.count()) * NGTCP2_MILLISECONDS;

        ngtcp2_cid own_id{};
        own_id.datalen = QUIC_SERVER_CID_LENGTH;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, own_id.data, own_id.datalen) != 0) return ErrorChain("no random bytes");

        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_uni = limits.max_streams_uni;
        params.initial_max_streams_bidi = limits.max_streams_bidi;
        params.initial_max_stream_data_uni = limits.max_stream_data_uni;
        params.initial_max_stream_data_bidi_remote = limits.max_stream_data_bidi;
        params.initial_max_stream_data_bidi_local = limits.max_stream_data_bidi;
        params.initial_max_data = limits.max_data;
        params.max_datagram_frame_size = limits.max_datagram_frame_size;
        params.max_idle_timeout = static_cast<ngtcp2_duration>(limits.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
        // What an Ethernet path carries over IPv4: the I/O layer's receive
        // buffers need be no larger.
        params.max_udp_payload_size = QUIC_MAX_RECEIVED_UDP_PAYLOAD;
        params.disable_active_migration = 1;
        // The client compares this with the destination ID it first chose and fails the handshake
        // if they differ.
        params.original_dcid = initial.dcid;
        params.stateless_reset_token_present = 1;
        const auto& secret = context->static_secret();
        if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                         &own_id) != 0) {
            return ErrorChain("make stateless reset token");
        }

        const auto library_path = ngtcp2_path_of(path);
        const auto callback_table = callbacks();
        int rc = ngtcp2_conn_server_new(&conn, &initial.scid, &own_id, &library_path, initial.version, &callback_table,
                                        &settings, &params, nullptr, this);
        if (rc != 0) return ErrorChain(ngtcp2_strerror(rc)).context("make QUIC connection");
        return start_tls();
    }

    // Needs `conn` to exist. Each step runs only if the ones before it succeeded, and the first
    // error code is the one reported.
    Result<void> start_tls() {
        int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_TICKETS);
        if (rc == 0) rc = gnutls_priority_set(session, context->priority());
        if (rc == 0) rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, identity->credentials());
        if (rc == 0) rc = ngtcp2_crypto_gnutls_configure_server_session(session);
        if (rc == 0) {
            gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN_H3.data())),
                              static_cast<unsigned>(ALPN_H3.size())};
            rc = gnutls_alpn_set_protocols(session, &h3, 1, GNUTLS_ALPN_MANDATORY);
        }
        if (rc != 0) return ErrorChain(gnutls_strerror(rc)).context("start QUIC TLS session");
        gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_h3);
        conn_ref.get_conn = connection_of;
        conn_ref.user_data = this;
        // The pointer is kept, not the struct, so conn_ref is a member of State and not a local
        // variable.
        gnutls_session_set_ptr(session, &conn_ref);
        ngtcp2_conn_set_tls_native_handle(conn, session);
        return {};
    }
};

QuicConnection::QuicConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
QuicConnection::~QuicConnection() = default;

Result<std::unique_ptr<QuicConnection>> QuicConnection::accept(std::shared_ptr<const QuicServerContext> context,
                                                               const QuicPath& path,
                                                               std::span<const std::uint8_t> datagram, QuicTime now,
                                                               QuicConnectionListener* listener) {
    // QUIC has clients pad the datagram of their first Initial packet, which limits how much a
    // server can be made to send to a forged address. Shorter ones are refused before any state is
    // made.
    if (datagram.size() < QUIC_MAX_UDP_PAYLOAD) {
        return ErrorChain(fmt::format("a client's first datagram of {} bytes (at least {} required)", datagram.size(),
                                      QUIC_MAX_UDP_PAYLOAD));
    }
    ngtcp2_pkt_hd initial{};
    if (ngtcp2_accept(&initial, datagram.data(), datagram.size()) != 0) {
        return ErrorChain("not an Initial packet that can start a connection");
    }
    auto state = std::make_unique<State>(std::move(context), listener);
    if (auto started = state->start(initial, path, timestamp_of(now)); !started) return started.error();
    state->original_destination = QuicConnectionId({initial.dcid.data, initial.dcid.datalen});

    // accept only inspected the header. The same datagram is now read in full, which runs the
    // callbacks, so the listener can be called before this function returns.
    const auto library_path = ngtcp2_path_of(path);
    const int rc =
        ngtcp2_conn_read_pkt(state->conn, &library_path, nullptr, datagram.data(), datagram.size(), timestamp_of(now));
    // A refused handshake (no h3, no common cipher) is answered with
    // CONNECTION_CLOSE: the connection lives on to send it.
    if (rc != 0 && rc != NGTCP2_ERR_CRYPTO) {
        return ErrorChain(ngtcp2_strerror(rc)).context("read a client's first packet");
    }
    if (rc == NGTCP2_ERR_CRYPTO) state->fail(rc);
    return std::unique_ptr<QuicConnection>(new QuicConnection(std::move(state)));
}

void QuicConnection::set_listener(QuicConnectionListener* listener) {
    state_->listener = listener;
}

// Datagrams arriving once the connection is closing or closed are ignored. A packet the library
// chose to discard is no error; other codes go to fail, which closes the connection.
void QuicConnection::receive(const QuicPath& path, std::span<const std::uint8_t> datagram, QuicTime now) {
    auto& state = *state_;
    if (state.phase != State::Phase::open || datagram.empty()) return;
    const auto library_path = ngtcp2_path_of(path);
    const int rc = ngtcp2_conn_read_pkt(state.conn, &library_path, nullptr, datagram.data(), datagram.size(),
                                        timestamp_of(now));
    if (rc == 0 || rc == NGTCP2_ERR_DISCARD_PKT) return;
    state.fail(rc);
}

// Writes until nothing is left to send, max_packets is reached or an error occurs, and returns the
// number of packets given to the sink. One buffer is reused for all of them, so the sink must be
// done with the bytes when it returns.
std::size_t QuicConnection::write_packets(QuicTime now, const QuicPacketSink& sink, std::size_t max_packets) {
    auto& state = *state_;
    const auto timestamp = timestamp_of(now);
    if (state.phase == State::Phase::closed || max_packets == 0) return 0;
    if (state.phase == State::Phase::closing) return state.write_close(sink, timestamp);

    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    std::array<std::uint8_t, QUIC_MAX_UDP_PAYLOAD> packet{};
    std::set<std::int64_t> blocked;
    std::size_t count = 0;
    while (count < max_packets) {
        const auto written = state.write_one(path, packet, timestamp, blocked);
        if (written < 0) {
            state.fail(static_cast<int>(written));
            // An error that owes the peer a CONNECTION_CLOSE is answered in the same call. If fail
            // went straight to closed, the listener already knows and nothing is sent.
            if (state.phase == State::Phase::closing) count += state.write_close(sink, timestamp);
            return count;
        }
        if (written == 0) break;
        sink({packet.data(), static_cast<std::size_t>(written)},
             QuicAddress::from(path.path.remote.addr, path.path.remote.addrlen));
        ++count;
    }
    pace_after_write(state.conn, timestamp);
    return count;
}

QuicTime QuicConnection::expiry() const {
    if (state_->phase == State::Phase::closed) return QuicTime::max();
    // Already due, so that the caller comes back at once and write_packets can send the pending
    // close.
    if (state_->phase == State::Phase::closing) return QuicTime::min();
    return time_of(ngtcp2_conn_get_expiry(state_->conn));
}

// Lets the library act on timers that ran out. What becomes due, such as a probe or a
// retransmission, is only written by the next write_packets.
void QuicConnection::handle_expiry(QuicTime now) {
    auto& state = *state_;
    if (state.phase != State::Phase::open) return;
    if (const int rc = ngtcp2_conn_handle_expiry(state.conn, timestamp_of(now)); rc != 0) state.fail(rc);
}

bool QuicConnection::handshake_done() const {
    return state_->handshake_done;
}

bool QuicConnection::closed() const {
    return state_->phase == State::Phase::closed;
}

// Includes the ID made in start, which is never announced through on_connection_id_added. The
// client's original destination ID is kept apart, in original_destination_id.
std::vector<QuicConnectionId> QuicConnection::connection_ids() const {
    std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(state_->conn));
    ids.resize(ngtcp2_conn_get_scid(state_->conn, ids.data()));
    std::vector<QuicConnectionId> result;
    result.reserve(ids.size());
    for (const auto& id : ids) result.emplace_back(std::span<const std::uint8_t>(id.data, id.datalen));
    return result;
}

const QuicConnectionId& QuicConnection::original_destination_id() const {
    return state_->original_destination;
}

std::string QuicConnection::alpn() const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(state_->session, &selected) != 0) return {};
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// Fails too when the peer's limit on unidirectional streams is used up, which may pass once the
// peer allows more.
Result<std::int64_t> QuicConnection::open_uni_stream() {
    auto& state = *state_;
    if (state.phase != State::Phase::open) return ErrorChain("open QUIC stream: the connection is closed");
    std::int64_t stream_id = -1;
    if (const int rc = ngtcp2_conn_open_uni_stream(state.conn, &stream_id, nullptr); rc != 0) {
        return ErrorChain(ngtcp2_strerror(rc)).context("open QUIC stream");
    }
    return stream_id;
}

Result<void> QuicConnection::write_stream(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) {
    auto& state = *state_;
    if (state.phase != State::Phase::open) return ErrorChain("write QUIC stream: the connection is closed");
    // A client-initiated unidirectional stream only carries the client's bytes.
    const bool client_initiated = (stream_id & 0x1) == 0;
    if (!ngtcp2_is_bidi_stream(stream_id) && client_initiated) {
        return ErrorChain(fmt::format("write QUIC stream {}: the client's stream only receives", stream_id));
    }
    return state.streams.append(stream_id, bytes, fin);
}

void QuicConnection::reset_stream(std::int64_t stream_id, std::uint64_t app_error_code) {
    auto& state = *state_;
    if (state.phase != State::Phase::open) return;
    // Bytes still waiting are discarded, since the reset abandons them; left in the buffer, they
    // would be offered to a stream that can no longer send.
    state.streams.drop(stream_id);
    ngtcp2_conn_shutdown_stream(state.conn, stream_id, app_error_code);
}

bool QuicConnection::send_datagram(std::span<const std::uint8_t> payload) {
    auto& state = *state_;
    if (state.phase != State::Phase::open || payload.size() > max_datagram_payload()) return false;
    // When the queue is full the oldest datagram gives way to the new one. True therefore means
    // queued, not delivered or even sent.
    if (state.datagrams.size() >= state.context->limits().max_queued_datagrams) state.datagrams.pop_front();
    state.datagrams.emplace_back(payload.begin(), payload.end());
    return true;
}

// Zero until the handshake is done, after the connection leaves the open phase, or if the peer
// does not take datagrams. The result can change with the length of the peer's connection ID, so
// it is computed anew on each call.
std::size_t QuicConnection::max_datagram_payload() const {
    const auto& state = *state_;
    if (!state.handshake_done || state.phase != State::Phase::open) return 0;
    const auto* peer = ngtcp2_conn_get_remote_transport_params(state.conn);
    if (!peer || peer->max_datagram_frame_size == 0) return 0;
    const std::size_t destination_length = ngtcp2_conn_get_dcid(state.conn)->datalen;
    const std::size_t packet_room = QUIC_MAX_UDP_PAYLOAD - SHORT_HEADER_OVERHEAD - destination_length;
    const auto frame_room = static_cast<std::size_t>(std::min<std::uint64_t>(peer->max_datagram_frame_size, packet_room));
    return datagram_payload_within(frame_room);
}

void QuicConnection::close(std::uint64_t app_error_code, std::string reason) {
    auto& state = *state_;
    if (state.phase != State::Phase::open) return;
    // Stored before close_error is filled, because that struct keeps a pointer to these characters
    // and not a copy. The string must stay unchanged until write_close has run.
    state.close_reason_phrase = std::move(reason);
    ngtcp2_connection_close_error_set_application_error(
        &state.close_error, app_error_code, reinterpret_cast<const std::uint8_t*>(state.close_reason_phrase.data()),
        state.close_reason_phrase.size());
    state.close_reason = {QuicCloseKind::local_closed, app_error_code, true, state.close_reason_phrase};
    // From here write_packets sends only the CONNECTION_CLOSE. Stream data and datagrams still
    // queued are not sent, and on_closed follows from write_close, not from this call.
    state.phase = State::Phase::closing;
}

}  // namespace wsbridge
