#include "config/options.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <type_traits>
#include <utility>

namespace wsbridge {

namespace {

// A count or a number of seconds: decimal digits only, from 1 up.
Result<std::uint32_t> parse_whole_number(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0)
        return ErrorChain(fmt::format("expected a whole number from 1 to {}, got '{}'",
                                      std::numeric_limits<std::uint32_t>::max(), text));
    return value;
}

Result<std::chrono::seconds> parse_seconds(std::string_view text) {
    auto seconds = parse_whole_number(text);
    if (!seconds) return seconds.error();
    return std::chrono::seconds(*seconds);
}

// How many connection workers: a whole number up to MAX_WORKERS.
Result<std::uint32_t> parse_worker_count(std::string_view text) {
    auto count = parse_whole_number(text);
    if (count && *count <= MAX_WORKERS) return count;
    return ErrorChain(fmt::format("expected a whole number from 1 to {}, got '{}'", MAX_WORKERS, text));
}

// A batching delay in microseconds: a whole number up to MAX_BATCH_DELAY.
Result<std::chrono::microseconds> parse_batch_delay(std::string_view text) {
    auto micros = parse_whole_number(text);
    if (micros && *micros <= MAX_BATCH_DELAY.count()) return std::chrono::microseconds(*micros);
    return ErrorChain(fmt::format("expected a whole number of microseconds from 1 to {}, got '{}'",
                                  MAX_BATCH_DELAY.count(), text));
}

// A file name, kept as given: the file is read when the listener starts.
Result<std::string> parse_file_name(std::string_view text) {
    return {boost::system::in_place_value, std::string(text)};
}

// What a path of member pointers starts from: the Config, or the draft
// itself for the values that wait there.
template <class Root>
Root& root(ConfigDraft& draft) {
    if constexpr (std::is_same_v<Root, Config>)
        return draft.config;
    else
        return draft;
}

// The field at the end of a path of member pointers: &Config::controls,
// &Controls::relay, &RelayControls::idle_timeout.
template <class Root, class First, class... Rest>
auto& reach(ConfigDraft& draft, First Root::*first, Rest... rest) {
    // clang-format off
    return ((root<Root>(draft).*first) .* ... .* rest);
    // clang-format on
}

template <class Field, class Value>
void store(Field& field, Value&& value) {
    field = std::forward<Value>(value);
}

template <class Item, class Value>
void store(std::vector<Item>& field, Value&& value) {
    field.push_back(std::forward<Value>(value));
}

// Parses a value with `parse` and stores it in the field at the end of
// `path`; a list field gets each value of a repeatable option in turn.
template <class Parse, class... Path>
Setter into(Parse parse, Path... path) {
    return [parse, path...](ConfigDraft& draft, std::string_view text) -> Result<void> {
        auto value = parse(text);
        if (!value) return std::move(value).error();
        store(reach(draft, path...), std::move(*value));
        return {};
    };
}

// Sets the field at the end of `path` when the flag is given.
template <class... Path>
Setter raise(Path... path) {
    return [path...](ConfigDraft& draft, std::string_view) -> Result<void> {
        reach(draft, path...) = true;
        return {};
    };
}

constexpr std::string_view GENERAL = "";
constexpr std::string_view EXPOSURE = "Exposure controls";
constexpr std::string_view MONITORING = "Monitoring";
constexpr std::string_view TLS = "TLS";
constexpr std::string_view WEBRTC = "WebRTC";
constexpr std::string_view WEBTRANSPORT = "WebTransport";

using enum Shape;
using enum BadValue;

// One row per option: name, value name, group, help text, shape, what a bad
// value is, where a value goes, and where needed, the option it needs and the
// field of Cli it keeps its value in.
// clang-format off
std::vector<OptionSpec> make_table() {
    return {
        {"--listen", "LISTEN", GENERAL, "WS listen address (host:port)", once, config_error,
         into(parse_socket_address, &Config::listen), {}, &Cli::listen},
        {"--default-world-port-offset", "DEFAULT_WORLD_PORT_OFFSET", GENERAL,
         "Default world-port offset relative to the announced login port. Used when a "
         "handshake omits `world_port`. ACE convention is +1",
         once, usage_error, into(parse_decimal_i32, &Config::default_world_port_offset), {},
         &Cli::default_world_port_offset},
        {"--drain-timeout", "SECONDS", GENERAL,
         "On SIGTERM or SIGINT, stop accepting and let open connections run this long, then close them "
         "with 1001 and exit 0. Without it a signal ends the process at once",
         once, usage_error, into(parse_seconds, &Config::drain_timeout)},
        {"--workers", "N", GENERAL,
         "Connection worker threads. Default: one per processor the process may run on (its CPU "
         "affinity), and no more than its cgroup's CPU quota allows",
         once, usage_error, into(parse_worker_count, &Config::workers)},
        {"--batch-delay", "MICROSECONDS", GENERAL,
         "After handling datagrams, a worker waits this long (1 to 1000) and then handles what came "
         "meanwhile on all its connections at once: fewer wake-ups with many players, up to this much "
         "added latency. Without it each datagram is handled as it comes",
         once, usage_error, into(parse_batch_delay, &Config::batch_delay)},

        {"--allow-dest", "RULE", EXPOSURE,
         "Relay only to destinations matching one of these rules (repeatable): a CIDR with an optional "
         "port or port range (10.1.0.0/16:9000-9100, [2001:db8::/32]:27015) or `private`",
         repeatable, usage_error, into(parse_dest_rule, &ConfigDraft::allow_dest)},
        {"--deny-dest", "RULE", EXPOSURE,
         "Never relay to destinations matching this rule (repeatable; wins over --allow-dest). `private` "
         "is loopback, private, link-local, multicast and reserved ranges, in any IPv6 form",
         repeatable, usage_error, into(parse_dest_rule, &ConfigDraft::deny_dest)},
        {"--allow-origin", "ORIGIN", EXPOSURE,
         "Accept upgrade requests only from this Origin (repeatable): scheme://host[:port], the host may "
         "start with `*.`; others get HTTP 403",
         repeatable, usage_error, into(parse_origin_rule, &ConfigDraft::allow_origin)},
        {"--handshake-timeout", "SECONDS", EXPOSURE,
         "End a connection whose handshake reply has not been sent this long after accept", once, usage_error,
         into(parse_seconds, &Config::controls, &Controls::handshake_timeout)},
        {"--idle-timeout", "SECONDS", EXPOSURE,
         "End a relaying connection after this long without a datagram in either direction", once, usage_error,
         into(parse_seconds, &Config::controls, &Controls::relay, &RelayControls::idle_timeout)},
        {"--max-connections", "N", EXPOSURE, "Open connections at most, in the whole process; more get HTTP 503", once,
         usage_error, into(parse_whole_number, &Config::controls, &Controls::caps, &CapLimits::total)},
        {"--max-connections-per-ip", "N", EXPOSURE,
         "Open connections at most from one client address; more get HTTP 429", once, usage_error,
         into(parse_whole_number, &Config::controls, &Controls::caps, &CapLimits::per_address)},
        {"--max-datagram-rate", "N[/BURST]", EXPOSURE,
         "Datagrams per second a client may send, per connection (token bucket); the excess is dropped", once,
         usage_error, into(parse_rate, &Config::controls, &Controls::relay, &RelayControls::client_datagram_rate)},
        {"--trust-proxy", "CIDR", EXPOSURE,
         "Peers in this range (repeatable; a CIDR or an address) may state the client's "
         "address: in the last untrusted X-Forwarded-For (or Forwarded for=) address, or in "
         "a PROXY header with --proxy-protocol. It replaces the peer in the label and the "
         "per-address cap",
         repeatable, usage_error, into(parse_cidr, &ConfigDraft::trust_proxy)},
        {"--proxy-protocol", "", EXPOSURE,
         "Every connection from a --trust-proxy peer starts with a PROXY protocol v1 or v2 header; one "
         "without it is ended",
         flag, usage_error, raise(&Config::controls, &Controls::proxy_protocol), "--trust-proxy"},
        {"--max-warnings-per-second", "N", EXPOSURE,
         "Dropped-datagram warnings per connection and accept failures per process, at most; the excess is "
         "summarised once a second",
         once, usage_error,
         into(parse_whole_number, &Config::controls, &Controls::relay, &RelayControls::warnings_per_second)},

        {"--metrics-listen", "ADDR", MONITORING,
         "Serve Prometheus metrics (/metrics) and health probes (/healthz; /readyz, 503 while draining) "
         "over HTTP on this address (host:port), apart from the WS listener. Off unless given",
         once, config_error, into(parse_socket_address, &Config::metrics_listen)},

        {"--tls-cert", "FILE", TLS,
         "Serve wss:// with this PEM certificate (the chain may follow it); re-read with "
         "the key on SIGHUP",
         once, config_error, into(parse_file_name, &ConfigDraft::tls_cert), "--tls-key"},
        {"--tls-key", "FILE", TLS, "The PEM private key of --tls-cert", once, config_error,
         into(parse_file_name, &ConfigDraft::tls_key), "--tls-cert"},

        {"--webrtc", "ADDR", WEBRTC,
         "Offer browsers an unreliable WebRTC data channel beside the WebSocket, on this UDP "
         "address (host:port), shared by every peer connection. Off unless given",
         once, config_error, into(parse_socket_address, &ConfigDraft::webrtc)},
        {"--webrtc-public-ip", "IP", WEBRTC,
         "The address browsers reach --webrtc at, when the bridge is behind NAT (default: the --webrtc "
         "address, or the one each client reached the WebSocket at when that is a wildcard)",
         once, config_error, into(parse_ip_address, &ConfigDraft::webrtc_public_ip), "--webrtc"},

        {"--webtransport", "ADDR", WEBTRANSPORT,
         "Offer browsers WebTransport datagrams over HTTP/3 on this UDP address (host:port), shared by "
         "every session; its certificate is the --tls-cert pair, or one made at start-up. Off unless given",
         once, config_error, into(parse_socket_address, &ConfigDraft::webtransport)},
    };
}
// clang-format on

}  // namespace

Config ConfigDraft::assemble() && {
    Controls& controls = config.controls;
    controls.destinations = DestPolicy(std::move(allow_dest), std::move(deny_dest));
    controls.origins = OriginPolicy(std::move(allow_origin));
    controls.trusted_proxies = TrustedProxies(std::move(trust_proxy));
    if (tls_cert && tls_key) config.tls = TlsFiles{std::move(*tls_cert), std::move(*tls_key)};
    if (webrtc) config.webrtc = WebRtcOptions{*webrtc, webrtc_public_ip};
    if (webtransport) config.webtransport = WebTransportOptions{*webtransport, config.tls};
    return std::move(config);
}

std::span<const OptionSpec> option_table() {
    static const std::vector<OptionSpec> table = make_table();
    return table;
}

Result<std::int32_t> parse_decimal_i32(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::int64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    bool decimal =
        !digits.empty() && digits.front() != '+' && digits.front() != '-' && end == digits.data() + digits.size();
    std::int64_t value = negative ? -magnitude : magnitude;
    if (!decimal || ec != std::errc{} || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return ErrorChain(fmt::format("expected a decimal integer from {} to {}",
                                      std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(value);
}

}  // namespace wsbridge
