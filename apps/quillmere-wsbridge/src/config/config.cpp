#include "config/config.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

namespace wsbridge {

namespace {

constexpr const char* ABOUT =
    "WebSocket→UDP bridge in front of one or more ACE servers. Each WS connection announces its "
    "destination via a JSON handshake; binary frames after that carry only [port:u16][payload].";

constexpr const char* ENVIRONMENT_HELP =
    "Environment:\n"
    "  QUILLMERE_LOG        log filter, e.g. \"info\" (default), \"warn\", \"quillmere_wsbridge=trace\", \"off\"\n"
    "  QUILLMERE_LOG_STYLE  \"always\", \"never\" or \"auto\" (colour only on a terminal)\n";

constexpr const char* USAGE = "Usage: quillmere-wsbridge [OPTIONS]\n\nFor more information, try '--help'.\n";

// Accepts a decimal signed 32-bit integer with an optional sign and rewrites it
// in plain form; the parser's own conversion would also take hex and octal.
std::string normalise_offset(std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::int64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    bool decimal = !digits.empty() && digits.front() != '+' && digits.front() != '-' &&
                   end == digits.data() + digits.size();
    std::int64_t value = negative ? -magnitude : magnitude;
    if (!decimal || ec != std::errc{} || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return fmt::format("invalid value '{}': expected a decimal integer from {} to {}", text,
                           std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    text = std::to_string(value);
    return {};
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3f);
        }
        bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

constexpr std::string_view OPTIONS_WITH_VALUES[] = {
    "--listen",          "--default-world-port-offset", "--allow-dest",      "--deny-dest",
    "--allow-origin",    "--handshake-timeout",         "--idle-timeout",    "--max-connections",
    "--max-connections-per-ip", "--max-datagram-rate", "--max-warnings-per-second", "--drain-timeout",
    "--trust-proxy",     "--metrics-listen",              "--tls-cert",        "--tls-key",
    "--webrtc",          "--webrtc-public-ip"};

// A separate word that starts with '-' is taken for an option, never for a
// value: a negative offset must be attached with '='.
std::optional<std::string> hyphen_value_error(int argc, const char* const* argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view option = argv[i], next = argv[i + 1];
        bool takes_value = std::find(std::begin(OPTIONS_WITH_VALUES), std::end(OPTIONS_WITH_VALUES), option) !=
                           std::end(OPTIONS_WITH_VALUES);
        if (takes_value && next.size() > 1 && next.front() == '-')
            return fmt::format("error: unexpected argument '{}' found\n\n  tip: to pass '{}' as a value, use '{}={}'\n\n{}",
                               next, next, option, next, USAGE);
    }
    return std::nullopt;
}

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

// Checks a value with the parser that from_cli uses, so that a bad one is a
// usage error (status 2) like any other.
template <class Parse>
CLI::Validator checked_by(Parse parse, std::string name) {
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            auto parsed = parse(text);
            return parsed ? std::string{} : fmt::format("invalid value '{}': {:#}", text, parsed.error());
        },
        "", std::move(name));
}

// The opt-in controls, each off unless given.
void define_controls(CLI::App& app, Cli& cli) {
    auto repeatable = [&](const char* name, std::vector<std::string>& into, const char* type, auto parse,
                          const char* help) {
        app.add_option(name, into, help)->type_name(type)->check(checked_by(parse, type))->group("Exposure controls");
    };
    auto single = [&](const char* name, std::optional<std::string>& into, const char* type, auto parse,
                      const char* help) {
        app.add_option(name, into, help)
            ->type_name(type)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->check(checked_by(parse, type))
            ->group("Exposure controls");
    };
    repeatable("--allow-dest", cli.allow_dest, "RULE", parse_dest_rule,
               "Relay only to destinations matching one of these rules (repeatable): a CIDR with an optional "
               "port or port range (10.1.0.0/16:9000-9100, [2001:db8::/32]:27015) or `private`");
    repeatable("--deny-dest", cli.deny_dest, "RULE", parse_dest_rule,
               "Never relay to destinations matching this rule (repeatable; wins over --allow-dest). `private` "
               "is loopback, private, link-local, multicast and reserved ranges, in any IPv6 form");
    repeatable("--allow-origin", cli.allow_origin, "ORIGIN", parse_origin_rule,
               "Accept upgrade requests only from this Origin (repeatable): scheme://host[:port], the host may "
               "start with `*.`; others get HTTP 403");
    single("--handshake-timeout", cli.handshake_timeout, "SECONDS", parse_seconds,
           "End a connection whose handshake reply has not been sent this long after accept");
    single("--idle-timeout", cli.idle_timeout, "SECONDS", parse_seconds,
           "End a relaying connection after this long without a datagram in either direction");
    single("--max-connections", cli.max_connections, "N", parse_whole_number,
           "Open connections at most, in the whole process; more get HTTP 503");
    single("--max-connections-per-ip", cli.max_connections_per_ip, "N", parse_whole_number,
           "Open connections at most from one client address; more get HTTP 429");
    single("--max-datagram-rate", cli.max_datagram_rate, "N[/BURST]", parse_rate,
           "Datagrams per second a client may send, per connection (token bucket); the excess is dropped");
    auto trust = app.add_option("--trust-proxy", cli.trust_proxy,
                                "Peers in this range (repeatable; a CIDR or an address) may state the client's "
                                "address: in the last untrusted X-Forwarded-For (or Forwarded for=) address, or in "
                                "a PROXY header with --proxy-protocol. It replaces the peer in the label and the "
                                "per-address cap")
                     ->type_name("CIDR")
                     ->check(checked_by(parse_cidr, "CIDR"))
                     ->group("Exposure controls");
    app.add_flag("--proxy-protocol", cli.proxy_protocol,
                 "Every connection from a --trust-proxy peer starts with a PROXY protocol v1 or v2 header; one "
                 "without it is ended")
        ->needs(trust)
        ->group("Exposure controls");
    single("--max-warnings-per-second", cli.max_warnings_per_second, "N", parse_whole_number,
           "Dropped-datagram warnings per connection and accept failures per process, at most; the excess is "
           "summarised once a second");
}

// Native TLS: both files or neither.
void define_tls(CLI::App& app, Cli& cli) {
    auto cert = app.add_option("--tls-cert", cli.tls_cert,
                               "Serve wss:// with this PEM certificate (the chain may follow it); re-read with "
                               "the key on SIGHUP")
                    ->type_name("FILE")
                    ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                    ->group("TLS");
    auto key = app.add_option("--tls-key", cli.tls_key, "The PEM private key of --tls-cert")
                   ->type_name("FILE")
                   ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                   ->group("TLS");
    cert->needs(key);
    key->needs(cert);
}

// The WebRTC data channel beside the WebSocket.
void define_webrtc(CLI::App& app, Cli& cli) {
    auto listen = app.add_option("--webrtc", cli.webrtc,
                                 "Offer browsers an unreliable WebRTC data channel beside the WebSocket, on this UDP "
                                 "address (host:port), shared by every peer connection. Off unless given")
                      ->type_name("ADDR")
                      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                      ->group("WebRTC");
    app.add_option("--webrtc-public-ip", cli.webrtc_public_ip,
                   "The address browsers reach --webrtc at, when the bridge is behind NAT (default: the --webrtc "
                   "address, or the one each client reached the WebSocket at when that is a wildcard)")
        ->type_name("IP")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->group("WebRTC")
        ->needs(listen);
}

void define_command(CLI::App& app, Cli& cli) {
    app.name(PROGRAM_NAME);
    app.description(ABOUT);
    app.footer(ENVIRONMENT_HELP);
    app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION));
    app.add_option("--listen", cli.listen, "WS listen address (host:port)")
        ->type_name("LISTEN")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--default-world-port-offset", cli.default_world_port_offset,
                   "Default world-port offset relative to the announced login port. Used when a "
                   "handshake omits `world_port`. ACE convention is +1")
        ->type_name("DEFAULT_WORLD_PORT_OFFSET")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->transform(CLI::Validator(normalise_offset, "", "decimal i32"));
    app.add_option("--drain-timeout", cli.drain_timeout,
                   "On SIGTERM or SIGINT, stop accepting and let open connections run this long, then close them "
                   "with 1001 and exit 0. Without it a signal ends the process at once")
        ->type_name("SECONDS")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(checked_by(parse_seconds, "SECONDS"));
    define_controls(app, cli);
    app.add_option("--metrics-listen", cli.metrics_listen,
                   "Serve Prometheus metrics (/metrics) and health probes (/healthz; /readyz, 503 while draining) "
                   "over HTTP on this address (host:port), apart from the WS listener. Off unless given")
        ->type_name("ADDR")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->group("Monitoring");
    define_tls(app, cli);
    define_webrtc(app, cli);
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (!valid_utf8(argv[i]))
            return CliExit{fmt::format("error: invalid UTF-8 was detected in one or more arguments\n\n{}", USAGE),
                           true, 2};

    if (auto error = hyphen_value_error(argc, argv)) return CliExit{*error, true, 2};

    Cli cli;
    CLI::App app;
    define_command(app, cli);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return CliExit{app.help(), false, 0};
    } catch (const CLI::CallForVersion& version) {
        return CliExit{fmt::format("{}\n", version.what()), false, 0};
    } catch (const CLI::ParseError& error) {
        return CliExit{fmt::format("error: {}\n\n{}", error.what(), USAGE), true, 2};
    }
    return cli;
}

namespace {

// Parses every value of a repeatable option, naming the one that fails.
template <class Parse>
auto parse_each(const std::vector<std::string>& texts, const char* option, Parse parse)
    -> Result<std::vector<typename decltype(parse(std::string_view{}))::value_type>> {
    std::vector<typename decltype(parse(std::string_view{}))::value_type> parsed;
    for (const auto& text : texts) {
        auto one = parse(text);
        if (!one) return one.error().context(fmt::format("invalid {} value: {}", option, text));
        parsed.push_back(std::move(*one));
    }
    return parsed;
}

// Parses an optional single value, naming it when it fails.
template <class Parse>
auto parse_given(const std::optional<std::string>& text, const char* option, Parse parse)
    -> Result<std::optional<typename decltype(parse(std::string_view{}))::value_type>> {
    if (!text) return std::nullopt;
    auto parsed = parse(*text);
    if (!parsed) return parsed.error().context(fmt::format("invalid {} value: {}", option, *text));
    return std::optional(std::move(*parsed));
}

Result<Controls> controls_from(const Cli& cli) {
    auto allow = parse_each(cli.allow_dest, "--allow-dest", parse_dest_rule);
    if (!allow) return allow.error();
    auto deny = parse_each(cli.deny_dest, "--deny-dest", parse_dest_rule);
    if (!deny) return deny.error();
    auto origins = parse_each(cli.allow_origin, "--allow-origin", parse_origin_rule);
    if (!origins) return origins.error();
    auto handshake_timeout = parse_given(cli.handshake_timeout, "--handshake-timeout", parse_seconds);
    if (!handshake_timeout) return handshake_timeout.error();
    auto idle_timeout = parse_given(cli.idle_timeout, "--idle-timeout", parse_seconds);
    if (!idle_timeout) return idle_timeout.error();
    auto total = parse_given(cli.max_connections, "--max-connections", parse_whole_number);
    if (!total) return total.error();
    auto per_address = parse_given(cli.max_connections_per_ip, "--max-connections-per-ip", parse_whole_number);
    if (!per_address) return per_address.error();
    auto rate = parse_given(cli.max_datagram_rate, "--max-datagram-rate", parse_rate);
    if (!rate) return rate.error();
    auto warnings = parse_given(cli.max_warnings_per_second, "--max-warnings-per-second", parse_whole_number);
    if (!warnings) return warnings.error();
    auto trusted = parse_each(cli.trust_proxy, "--trust-proxy", parse_cidr);
    if (!trusted) return trusted.error();
    return Controls{DestPolicy(std::move(*allow), std::move(*deny)),
                    OriginPolicy(std::move(*origins)),
                    *handshake_timeout,
                    CapLimits{*total, *per_address},
                    TrustedProxies(std::move(*trusted)),
                    cli.proxy_protocol,
                    RelayControls{*idle_timeout, *rate, *warnings}};
}

Result<std::optional<WebRtcOptions>> webrtc_from(const Cli& cli) {
    auto listen = parse_given(cli.webrtc, "--webrtc", parse_socket_address);
    if (!listen) return listen.error();
    auto public_ip = parse_given(cli.webrtc_public_ip, "--webrtc-public-ip", parse_ip_address);
    if (!public_ip) return public_ip.error();
    if (!*listen) return std::nullopt;
    return std::optional(WebRtcOptions{**listen, *public_ip});
}

}  // namespace

Result<Config> Config::from_cli(Cli cli) {
    auto listen = parse_socket_address(cli.listen);
    if (!listen) return listen.error().context(fmt::format("invalid --listen value: {}", cli.listen));
    auto controls = controls_from(cli);
    if (!controls) return std::move(controls).error();
    auto drain_timeout = parse_given(cli.drain_timeout, "--drain-timeout", parse_seconds);
    if (!drain_timeout) return drain_timeout.error();
    auto metrics_listen = parse_given(cli.metrics_listen, "--metrics-listen", parse_socket_address);
    if (!metrics_listen) return metrics_listen.error();
    std::optional<TlsFiles> tls;
    if (cli.tls_cert && cli.tls_key) tls = TlsFiles{*cli.tls_cert, *cli.tls_key};
    auto webrtc = webrtc_from(cli);
    if (!webrtc) return std::move(webrtc).error();
    return Config{*listen,         cli.default_world_port_offset, std::move(*controls), *drain_timeout,
                  *metrics_listen, std::move(tls),                *webrtc};
}

}  // namespace wsbridge
