#include "metrics/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace wsbridge::metrics {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

template <class Value, std::size_t N>
void add_each(std::array<Value, N>& into, const std::array<std::atomic<Value>, N>& from) {
    for (std::size_t i = 0; i < N; ++i) into[i] += from[i].load(relaxed);
}

std::string name(std::string_view suffix) { return fmt::format("quillmere_wsbridge_{}", suffix); }

void counter(Exposition& out, std::string_view suffix, std::string_view help, std::uint64_t value) {
    const auto full = name(suffix);
    out.family(full, Type::counter, help);
    out.sample(full, {}, value);
}

// A counter family with one sample per label value, in the order given.
template <std::size_t N>
void labelled_counter(Exposition& out, std::string_view suffix, std::string_view help, std::string_view label,
                      const std::array<std::string_view, N>& values, const std::array<std::uint64_t, N>& counts) {
    const auto full = name(suffix);
    out.family(full, Type::counter, help);
    for (std::size_t i = 0; i < N; ++i) out.sample(full, {{label, values[i]}}, counts[i]);
}

// The label values of Enum's samples, one per value in declaration order.
template <class Enum, std::size_t N>
constexpr PerValue<Enum, std::string_view> labels(const std::string_view (&values)[N]) {
    static_assert(N == count_of<Enum>, "one label value per value of the enum");
    return std::to_array(values);
}

constexpr auto OUTCOMES = labels<ConnectionOutcome>({"closed", "ended"});
constexpr auto DIRECTIONS = labels<Direction>({"to_server", "to_client"});
constexpr auto DROP_REASONS = labels<DropReason>({"source_address", "source_port", "rate"});
constexpr auto OFFER_RESULTS = labels<OfferResult>({"answered", "refused"});
constexpr auto PEER_STATES = labels<PeerState>({"answered", "ice_connected", "dtls_connected", "channel_open"});
constexpr auto WEBRTC_FAILURES = labels<WebRtcFailure>({"check", "dtls"});
constexpr auto SESSION_RESULTS = labels<SessionResult>({"opened", "refused"});

void render_webrtc(const Totals& totals, Exposition& out) {
    labelled_counter(out, "webrtc_offers_total", "WebRTC offers, by result: answered, or refused with an error.",
                     "result", OFFER_RESULTS, totals.webrtc_offers);
    const auto peers = name("webrtc_peer_connections");
    out.family(peers, Type::gauge,
               "WebRTC peer connections open, by state: answered, ICE connected, DTLS connected, data channel open.");
    for (std::size_t i = 0; i < PEER_STATES.size(); ++i) out.sample(peers, {{"state", PEER_STATES[i]}}, totals.webrtc_peers[i]);
    labelled_counter(out, "webrtc_failures_total",
                     "WebRTC set-up failures, by kind: a connectivity check refused, or a failed DTLS handshake.",
                     "kind", WEBRTC_FAILURES, totals.webrtc_failures);
    labelled_counter(out, "webrtc_datagrams_total",
                     "Datagrams relayed over the WebRTC data channel, by direction (also in datagrams_total).",
                     "direction", DIRECTIONS, totals.channel_datagrams);
}

void gauge(Exposition& out, std::string_view suffix, std::string_view help, std::int64_t value) {
    const auto full = name(suffix);
    out.family(full, Type::gauge, help);
    out.sample(full, {}, value);
}

void render_webtransport(const Totals& totals, Exposition& out) {
    labelled_counter(out, "webtransport_sessions_total",
                     "WebTransport sessions, by result: opened, or refused (a token unknown, used or expired, or a "
                     "QUIC connection over the bound).",
                     "result", SESSION_RESULTS, totals.webtransport_sessions);
    gauge(out, "webtransport_sessions_open", "WebTransport sessions open now.", totals.webtransport_sessions_open);
    gauge(out, "webtransport_quic_connections", "QUIC connections open now on the WebTransport port, with a session or not.",
          totals.quic_connections_open);
    labelled_counter(out, "webtransport_datagrams_total",
                     "Datagrams relayed over WebTransport sessions, by direction (also in datagrams_total).",
                     "direction", DIRECTIONS, totals.session_datagrams);
}

PerValue<HandshakeResult, std::string_view> handshake_result_names() {
    PerValue<HandshakeResult, std::string_view> names;
    std::transform(ALL_HANDSHAKE_RESULTS.begin(), ALL_HANDSHAKE_RESULTS.end(), names.begin(), result_name);
    return names;
}

}  // namespace

void Shard::handshake_succeeded(std::chrono::nanoseconds since_accept) {
    bump(handshakes_[index(HandshakeResult::ok)]);
    const double seconds = std::chrono::duration<double>(since_accept).count();
    auto bound = std::lower_bound(HANDSHAKE_SECONDS_BOUNDS.begin(), HANDSHAKE_SECONDS_BOUNDS.end(), seconds);
    bump(handshake_buckets_[static_cast<std::size_t>(bound - HANDSHAKE_SECONDS_BOUNDS.begin())]);
    bump(handshake_nanoseconds_, static_cast<std::uint64_t>(std::max<std::int64_t>(0, since_accept.count())));
}

void Shard::add_to(Totals& totals) const {
    totals.connections_accepted += accepted_.load(relaxed);
    totals.accept_failures += accept_failures_.load(relaxed);
    totals.tls_handshake_failures += tls_handshake_failures_.load(relaxed);
    totals.connections_open += open_.load(relaxed);
    add_each(totals.connections_ended, ended_);
    add_each(totals.handshakes, handshakes_);
    add_each(totals.datagrams, datagrams_);
    add_each(totals.payload_bytes, payload_bytes_);
    add_each(totals.dropped, dropped_);
    add_each(totals.handshake_buckets, handshake_buckets_);
    totals.handshake_nanoseconds += handshake_nanoseconds_.load(relaxed);
    add_each(totals.webrtc_offers, webrtc_offers_);
    add_each(totals.webrtc_peers, webrtc_peers_);
    add_each(totals.webrtc_failures, webrtc_failures_);
    add_each(totals.channel_datagrams, channel_datagrams_);
    add_each(totals.webtransport_sessions, webtransport_sessions_);
    add_each(totals.session_datagrams, session_datagrams_);
    totals.webtransport_sessions_open += webtransport_sessions_open_.load(relaxed);
    totals.quic_connections_open += quic_connections_open_.load(relaxed);
}

Shard& Registry::add_shard() {
    std::lock_guard lock(mutex_);
    shards_.push_back(std::make_unique<Shard>());
    return *shards_.back();
}

Totals Registry::totals() const {
    Totals totals;
    std::lock_guard lock(mutex_);
    for (const auto& shard : shards_) shard->add_to(totals);
    return totals;
}

void render(const Totals& totals, Exposition& out) {
    counter(out, "connections_accepted_total", "WebSocket connections accepted.", totals.connections_accepted);
    const auto open = name("connections_open");
    out.family(open, Type::gauge, "WebSocket connections open, from accept to their closing line.");
    out.sample(open, {}, totals.connections_open);
    labelled_counter(out, "connections_ended_total",
                     "Connections ended, by closing line: closed (the client closed) or ended (any other end).",
                     "outcome", OUTCOMES, totals.connections_ended);
    labelled_counter(out, "handshakes_total", "Handshakes by result: ok, or the class of the refusal.", "result",
                     handshake_result_names(), totals.handshakes);
    labelled_counter(out, "datagrams_total", "Datagrams relayed, by direction.", "direction", DIRECTIONS,
                     totals.datagrams);
    labelled_counter(out, "payload_bytes_total", "Datagram payload bytes relayed, by direction.", "direction",
                     DIRECTIONS, totals.payload_bytes);
    labelled_counter(out, "datagrams_dropped_total",
                     "Datagrams dropped, by reason: from an unexpected address or port, or over the client's rate.",
                     "reason", DROP_REASONS, totals.dropped);
    counter(out, "accept_failures_total", "Failed accepts on the WebSocket listener.", totals.accept_failures);
    counter(out, "tls_handshake_failures_total", "Failed TLS handshakes with clients.", totals.tls_handshake_failures);
    out.histogram(name("handshake_duration_seconds"),
                  "Time from accept to the reply of a successful handshake, in seconds.", HANDSHAKE_SECONDS_BOUNDS,
                  totals.handshake_buckets, static_cast<double>(totals.handshake_nanoseconds) / 1e9);
    if (totals.webrtc) render_webrtc(totals, out);
    if (totals.webtransport) render_webtransport(totals, out);
}

// --- The process's metrics ---------------------------------------------------

namespace {

std::atomic<bool> metrics_on{false};
std::atomic<bool> webrtc_on{false};
std::atomic<bool> webtransport_on{false};
std::atomic<int> loops_accepting{0};
thread_local constinit Shard* thread_shard = nullptr;

// Never destroyed: a thread may count until the process ends.
Registry& process_registry() {
    static auto* registry = new Registry;
    return *registry;
}

}  // namespace

void enable() { metrics_on.store(true, std::memory_order_release); }

Shard* this_thread() {
    if (!thread_shard && metrics_on.load(std::memory_order_acquire)) thread_shard = &process_registry().add_shard();
    return thread_shard;
}

Totals process_totals() {
    auto totals = process_registry().totals();
    totals.webrtc = webrtc_on.load(relaxed);
    totals.webtransport = webtransport_on.load(relaxed);
    return totals;
}

void enable_webrtc() { webrtc_on.store(true, relaxed); }

void webrtc_offer(bool answered) {
    if (auto* shard = this_thread()) shard->webrtc_offer(answered);
}

void webrtc_peer_moved(std::optional<PeerState> from, std::optional<PeerState> to) {
    if (auto* shard = this_thread()) shard->webrtc_peer_moved(from, to);
}

void webrtc_failed(WebRtcFailure failure) {
    if (auto* shard = this_thread()) shard->webrtc_failed(failure);
}

void enable_webtransport() { webtransport_on.store(true, relaxed); }

void webtransport_session(SessionResult result) {
    if (auto* shard = this_thread()) shard->webtransport_session(result);
}

void webtransport_session_open(std::int64_t by) {
    if (auto* shard = this_thread()) shard->webtransport_session_open(by);
}

void quic_connection_open(std::int64_t by) {
    if (auto* shard = this_thread()) shard->quic_connection_open(by);
}

void connection_accepted() {
    if (auto* shard = this_thread()) shard->accepted();
}

void accept_failed() {
    if (auto* shard = this_thread()) shard->accept_failed();
}

void tls_handshake_failed() {
    if (auto* shard = this_thread()) shard->tls_handshake_failed();
}

void connection_opened() {
    if (auto* shard = this_thread()) shard->connection_opened();
}

void connection_ended(ConnectionOutcome outcome) {
    if (auto* shard = this_thread()) shard->connection_ended(outcome);
}

void handshake_failed(HandshakeResult result) {
    if (auto* shard = this_thread()) shard->handshake(result);
}

void handshake_succeeded(std::chrono::steady_clock::duration since_accept) {
    if (auto* shard = this_thread()) shard->handshake_succeeded(since_accept);
}

Accepting::Accepting() { loops_accepting.fetch_add(1, relaxed); }
Accepting::~Accepting() { loops_accepting.fetch_sub(1, relaxed); }
bool accepting() { return loops_accepting.load(relaxed) > 0; }

}  // namespace wsbridge::metrics
