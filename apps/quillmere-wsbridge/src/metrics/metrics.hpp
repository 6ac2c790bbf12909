#pragma once

// The bridge's counters for operators (--metrics-listen), kept per thread and
// summed when scraped.
//
// Each thread that counts has a shard of its own, registered once. Only that
// thread writes it, with a relaxed load and a relaxed store (no locked
// instruction, and no cache line another writer touches); the scraper reads
// every shard with relaxed loads. The registry's mutex is taken only to
// register a shard and to scrape. While metrics are off no thread has a
// shard, and every hook comes down to a test of a null pointer.

#include "metrics/exposition.hpp"
#include "wire/handshake_result.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wsbridge::metrics {

// Each enum a family's samples are counted by ends in `count_`: not a value,
// but how many there are. The counter arrays are sized by it.
enum class Direction : std::uint8_t { to_server, to_client, count_ };
enum class DropReason : std::uint8_t { source_address, source_port, rate, count_ };
// How a connection's closing line reads: "connection closed" or "connection ended: ...".
enum class ConnectionOutcome : std::uint8_t { closed, ended, count_ };
// Where a WebRTC peer connection (--webrtc) has got to.
enum class PeerState : std::uint8_t { answered, ice_connected, dtls_connected, channel_open, count_ };
// What failed a peer connection's set-up: a connectivity check refused, or its DTLS.
enum class WebRtcFailure : std::uint8_t { check, dtls, count_ };
// What became of a WebRTC offer: answered, or refused with an error.
enum class OfferResult : std::uint8_t { answered, refused, count_ };
// What became of a WebTransport session's CONNECT: opened, or refused (a
// token unknown, used or expired, or a QUIC connection over the bound).
enum class SessionResult : std::uint8_t { opened, refused, count_ };

template <class Enum>
inline constexpr std::size_t count_of = static_cast<std::size_t>(Enum::count_);

// One number per value of Enum, indexed by the value.
template <class Enum, class Number>
using PerValue = std::array<Number, count_of<Enum>>;

// Upper bounds of the handshake-duration buckets, in seconds: from a lookup
// answered from a cache on the same host to one that waits on a far DNS server.
inline constexpr auto HANDSHAKE_SECONDS_BOUNDS =
    std::to_array<double>({0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});

// Everything counted, summed over the shards: what a scrape shows.
struct Totals {
    std::uint64_t connections_accepted = 0;
    // A connection opens and ends on one thread, so no shard's count is ever
    // below zero, and neither is the sum.
    std::int64_t connections_open = 0;
    PerValue<ConnectionOutcome, std::uint64_t> connections_ended{};
    PerValue<HandshakeResult, std::uint64_t> handshakes{};
    PerValue<Direction, std::uint64_t> datagrams{};
    PerValue<Direction, std::uint64_t> payload_bytes{};
    PerValue<DropReason, std::uint64_t> dropped{};
    std::uint64_t accept_failures = 0;
    std::uint64_t tls_handshake_failures = 0;
    // Per bucket, not cumulative; the last holds those above every bound.
    std::array<std::uint64_t, HANDSHAKE_SECONDS_BOUNDS.size() + 1> handshake_buckets{};
    std::uint64_t handshake_nanoseconds = 0;

    // With --webrtc only: its families are shown.
    bool webrtc = false;
    PerValue<OfferResult, std::uint64_t> webrtc_offers{};
    PerValue<PeerState, std::int64_t> webrtc_peers{};  // open now
    PerValue<WebRtcFailure, std::uint64_t> webrtc_failures{};
    PerValue<Direction, std::uint64_t> channel_datagrams{};  // also in `datagrams`

    // With --webtransport only: its families are shown.
    bool webtransport = false;
    PerValue<SessionResult, std::uint64_t> webtransport_sessions{};
    std::int64_t webtransport_sessions_open = 0;
    std::int64_t quic_connections_open = 0;
    PerValue<Direction, std::uint64_t> session_datagrams{};  // also in `datagrams`
};

// One thread's counters, written by that thread only.
class alignas(64) Shard {
public:
    void accepted() { bump(accepted_); }
    void accept_failed() { bump(accept_failures_); }
    void tls_handshake_failed() { bump(tls_handshake_failures_); }
    void connection_opened() { step_open(+1); }
    void connection_ended(ConnectionOutcome outcome) {
        step_open(-1);
        bump(ended_[index(outcome)]);
    }
    void handshake(HandshakeResult result) { bump(handshakes_[index(result)]); }
    void handshake_succeeded(std::chrono::nanoseconds since_accept);
    void relayed(Direction direction, std::size_t payload_bytes) {
        bump(datagrams_[index(direction)]);
        bump(payload_bytes_[index(direction)], payload_bytes);
    }
    void dropped(DropReason reason) { bump(dropped_[index(reason)]); }
    void relayed_over_channel(Direction direction) { bump(channel_datagrams_[index(direction)]); }
    void relayed_over_session(Direction direction) { bump(session_datagrams_[index(direction)]); }
    void webtransport_session(SessionResult result) { bump(webtransport_sessions_[index(result)]); }
    // Sessions and QUIC connections open and end on the thread that serves
    // them, so no shard's count is ever below zero.
    void webtransport_session_open(std::int64_t by) { step(webtransport_sessions_open_, by); }
    void quic_connection_open(std::int64_t by) { step(quic_connections_open_, by); }
    void webrtc_offer(bool answered) {
        bump(webrtc_offers_[index(answered ? OfferResult::answered : OfferResult::refused)]);
    }
    void webrtc_failed(WebRtcFailure failure) { bump(webrtc_failures_[index(failure)]); }
    // A peer moves between states on the thread that serves it, so no shard's
    // count of a state is ever below zero.
    void webrtc_peer_moved(std::optional<PeerState> from, std::optional<PeerState> to) {
        if (from) step(webrtc_peers_[index(*from)], -1);
        if (to) step(webrtc_peers_[index(*to)], +1);
    }

    // Adds this shard's counts to `totals`; safe from any thread.
    void add_to(Totals& totals) const;

private:
    using Counter = std::atomic<std::uint64_t>;

    // The owning thread is the only writer, so a load and a store make an
    // increment that no other write can interleave with.
    static void bump(Counter& counter, std::uint64_t by = 1) {
        counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
    void step_open(std::int64_t by) { step(open_, by); }
    static void step(std::atomic<std::int64_t>& gauge, std::int64_t by) {
        gauge.store(gauge.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
    template <class Enum>
    static constexpr std::size_t index(Enum value) {
        return static_cast<std::size_t>(value);
    }

    Counter accepted_{0}, accept_failures_{0}, tls_handshake_failures_{0};
    std::atomic<std::int64_t> open_{0};
    PerValue<ConnectionOutcome, Counter> ended_{};
    PerValue<HandshakeResult, Counter> handshakes_{};
    PerValue<Direction, Counter> datagrams_{}, payload_bytes_{};
    PerValue<DropReason, Counter> dropped_{};
    std::array<Counter, HANDSHAKE_SECONDS_BOUNDS.size() + 1> handshake_buckets_{};
    Counter handshake_nanoseconds_{0};
    PerValue<OfferResult, Counter> webrtc_offers_{};
    PerValue<WebRtcFailure, Counter> webrtc_failures_{};
    PerValue<Direction, Counter> channel_datagrams_{};
    PerValue<PeerState, std::atomic<std::int64_t>> webrtc_peers_{};
    PerValue<SessionResult, Counter> webtransport_sessions_{};
    PerValue<Direction, Counter> session_datagrams_{};
    std::atomic<std::int64_t> webtransport_sessions_open_{0}, quic_connections_open_{0};
};

// The shards of the threads that count. A shard lives as long as its
// registry: a thread that ends leaves its counts behind.
class Registry {
public:
    Shard& add_shard();
    Totals totals() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Shard>> shards_;
};

// Writes the bridge's families, each named quillmere_wsbridge_*, with every
// label value present from the start.
void render(const Totals& totals, Exposition& out);

// --- The process's metrics ---------------------------------------------------

// Turns metrics on for the rest of the process: from now on, a thread that
// counts gets its shard in the process's registry on its first event.
void enable();

// The calling thread's shard, or null while metrics are off. A relay takes it
// once and counts each datagram through it.
Shard* this_thread();

// The process's counts, summed.
Totals process_totals();

// The hooks, one call where each event happens. While metrics are off, each
// costs a call and a test; none is on the per-datagram path, which counts
// through the shard a relay took.
void connection_accepted();
void accept_failed();
// For where a TLS handshake with a client fails.
void tls_handshake_failed();
void connection_opened();
void connection_ended(ConnectionOutcome outcome);
void handshake_failed(HandshakeResult result);
void handshake_succeeded(std::chrono::steady_clock::duration since_accept);

// The WebRTC path's: shown once enable_webrtc() has been called (--webrtc).
void enable_webrtc();
void webrtc_offer(bool answered);
void webrtc_peer_moved(std::optional<PeerState> from, std::optional<PeerState> to);
void webrtc_failed(WebRtcFailure failure);

// The WebTransport path's: shown once enable_webtransport() has been called
// (--webtransport).
void enable_webtransport();
void webtransport_session(SessionResult result);
void webtransport_session_open(std::int64_t by);
void quic_connection_open(std::int64_t by);

// Held by an accept loop while it accepts: the process is ready (/readyz)
// while at least one is held, and stops being ready when a drain closes the
// listener.
class Accepting {
public:
    Accepting();
    ~Accepting();
    Accepting(const Accepting&) = delete;
    Accepting& operator=(const Accepting&) = delete;
};
bool accepting();

}  // namespace wsbridge::metrics
