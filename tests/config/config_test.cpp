/*
 * Checks the way from command-line words to a finished configuration, which has two steps.
 * parse_cli yields either a Cli or a CliExit that holds the text, exit status and output stream;
 * Config::from_cli then turns a Cli into a Config or an error. Malformed numbers, rules and
 * missing companion options are caught in the first step as usage errors, while malformed socket
 * addresses pass it and are refused in the second. Tests often take the expected alternative with
 * std::get, which throws on the other one and so fails the test.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wsbridge {
namespace {

// Puts a program name in front, since argv[0] is not an option, and passes the rest on as main
// would. The vector is taken by value, so the insertion leaves the caller's table row unchanged
// and the row can still be printed in a trace.
std::variant<Cli, CliExit> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quillmere-wsbridge");
    return parse_cli(static_cast<int>(args.size()), args.data());
}

// Builds a Cli without going through parse_cli, so that a test can hand Config::from_cli values
// directly and see its own checks. The fields not set here keep their defaults.
Cli cli_for(std::string listen, std::int32_t offset) {
    Cli cli;
    cli.listen = std::move(listen);
    cli.default_world_port_offset = offset;
    return cli;
}

// The defaults are checked twice, once as the parser leaves them and once after from_cli, because
// the listen address is still text in Cli and becomes a parsed address only in Config.
TEST(ParseCli, DefaultsWithoutArguments) {
    auto cli = std::get<Cli>(parse({}));
    EXPECT_EQ(cli.listen, "0.0.0.0:8080");
    EXPECT_EQ(cli.default_world_port_offset, 1);
    auto config = Config::from_cli(cli);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->listen.to_string(), "0.0.0.0:8080");
    EXPECT_EQ(config->default_world_port_offset, 1);
}

TEST(ParseCli, AcceptsValuesAsNextWordOrAfterEquals) {
    struct Case {
        std::vector<const char*> args;
        const char* listen;
        std::int32_t offset;
    };
    // A negative offset is written with an equals sign here, because a word that starts with a
    // hyphen is not taken as the value of the option before it; a plus sign is fine in either
    // form. The last two rows are the ends of the signed 32-bit range, both of which are accepted.
    const Case cases[] = {
        {{"--listen", "127.0.0.1:9000"}, "127.0.0.1:9000", 1},
        {{"--listen=[::]:8080"}, "[::]:8080", 1},
        {{"--default-world-port-offset=-1"}, "0.0.0.0:8080", -1},
        {{"--default-world-port-offset", "+2"}, "0.0.0.0:8080", 2},
        {{"--default-world-port-offset=+2"}, "0.0.0.0:8080", 2},
        {{"--default-world-port-offset", "0"}, "0.0.0.0:8080", 0},
        {{"--default-world-port-offset", "010"}, "0.0.0.0:8080", 10},  // decimal, not octal
        {{"--default-world-port-offset=-2147483648"}, "0.0.0.0:8080", -2147483648},
        {{"--default-world-port-offset", "2147483647"}, "0.0.0.0:8080", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto parsed = parse(c.args);
        // The streamed std::get runs only when the assertion fails, which is when a CliExit is
        // held. Evaluated on success it would throw.
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).text;
        EXPECT_EQ(std::get<Cli>(parsed).listen, c.listen);
        EXPECT_EQ(std::get<Cli>(parsed).default_world_port_offset, c.offset);
    }
}

TEST(ParseCli, UsageErrorsExitWithStatusTwoAndAUsageLine) {
    // Each row breaks one rule. 2147483648 and -2147483649 lie one past either end of the 32-bit
    // range; "1.5", "0x10", "++1" and the empty string are not plain decimal integers; a repeated
    // option is an error even though each value alone would be good. The last row holds bytes that
    // never occur in UTF-8 text.
    const std::vector<const char*> cases[] = {
        {"--default-world-port-offset", "-1"},
        {"--default-world-port-offset", "2147483648"},
        {"--default-world-port-offset=-2147483649"},
        {"--default-world-port-offset", "1.5"},
        {"--default-world-port-offset", "0x10"},
        {"--default-world-port-offset", "++1"},
        {"--default-world-port-offset", ""},
        {"--listen", "127.0.0.1:9000", "--listen", "127.0.0.1:9001"},
        {"--default-world-port-offset=1", "--default-world-port-offset=2"},
        {"--listen"},
        {"--bogus"},
        {"positional"},
        {"--listen", "\xff\xfe"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
        const auto& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.to_stderr);
        EXPECT_NE(exit.text.find("Usage: quillmere-wsbridge [OPTIONS]"), std::string::npos) << exit.text;
    }
}

// First shows that nothing is restricted without options, then gives the controls together and
// checks what each one became. A limit that was not given is an empty optional rather than a zero,
// so code that reads it can tell "no limit" from a number.
TEST(ParseCli, ExposureControlsAreOffByDefaultAndBuiltWhenGiven) {
    auto defaults = Config::from_cli(std::get<Cli>(parse({})));
    ASSERT_TRUE(defaults);
    const auto& off = defaults->controls;
    EXPECT_TRUE(off.destinations.empty());
    EXPECT_TRUE(off.origins.empty());
    EXPECT_TRUE(off.trusted_proxies.empty());
    EXPECT_FALSE(off.proxy_protocol);
    // One expectation covers the whole chain: if a single optional were set, the expression would
    // be true and the test would fail.
    EXPECT_FALSE(off.handshake_timeout || off.caps.total || off.caps.per_address || off.relay.idle_timeout ||
                 off.relay.client_datagram_rate || off.relay.warnings_per_second);

    auto parsed = parse({"--deny-dest", "private", "--allow-dest", "198.51.100.0/24:9000-9100", "--allow-dest",
                         "[2001:db8::/32]:27015", "--allow-origin", "https://*.example.org", "--handshake-timeout",
                         "10", "--idle-timeout=300", "--max-connections", "50000", "--max-connections-per-ip", "8",
                         "--max-datagram-rate", "200/50", "--max-warnings-per-second", "5", "--trust-proxy",
                         "10.0.0.0/8", "--proxy-protocol"});
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).text;
    auto config = Config::from_cli(std::get<Cli>(parsed));
    ASSERT_TRUE(config) << fmt::format("{:#}", config.error());
    const auto& on = config->controls;
    EXPECT_FALSE(on.destinations.empty());
    EXPECT_TRUE(on.destinations.allows(IpAddress::v4({198, 51, 100, 7}), 9000));
    // Port 9101 is one past the allowed range 9000-9100, so the right network alone is not enough.
    // The two addresses below fall under the denied private ranges and match no allow rule either,
    // so they are refused on both counts.
    EXPECT_FALSE(on.destinations.allows(IpAddress::v4({198, 51, 100, 7}), 9101));
    EXPECT_FALSE(on.destinations.allows(IpAddress::v4({10, 1, 2, 3}), 9000));
    EXPECT_FALSE(on.destinations.allows(IpAddress::v4({127, 0, 0, 1}), 9000));
    EXPECT_TRUE(on.origins.allows("https://play.example.org"));
    EXPECT_EQ(on.handshake_timeout, std::chrono::seconds(10));
    EXPECT_EQ(on.relay.idle_timeout, std::chrono::seconds(300));
    EXPECT_EQ(on.caps.total, 50000u);
    EXPECT_EQ(on.caps.per_address, 8u);
    ASSERT_TRUE(on.relay.client_datagram_rate);
    // The value "200/50" splits at the slash: 200 datagrams a second as the steady rate and 50 as
    // the burst.
    EXPECT_EQ(on.relay.client_datagram_rate->per_second, 200);
    EXPECT_EQ(on.relay.client_datagram_rate->burst, 50);
    EXPECT_EQ(on.relay.warnings_per_second, 5u);
    EXPECT_TRUE(on.trusted_proxies.trusts(IpAddress::v4({10, 2, 3, 4})));
    EXPECT_FALSE(on.trusted_proxies.trusts(IpAddress::v4({127, 0, 0, 1})));
    EXPECT_TRUE(on.proxy_protocol);
}

TEST(ParseCli, BadControlValuesAreUsageErrorsNamingTheOption) {
    struct Case {
        std::vector<const char*> args;
        const char* says;
    };
    // These values are checked while parsing, so a bad one ends in a CliExit and never reaches
    // from_cli. Where the text is spelled out in full, it pins the accepted range: 0 and 1025 lie
    // just outside 1 to 1024 for workers, as 0 and 1001 do for the batch delay. A unit suffix such
    // as "200us" is refused, as is a port on a trusted proxy range. The last row has a good flag
    // that lacks the option it depends on.
    const Case cases[] = {
        {{"--deny-dest", "10.0.0.0/33"}, "--deny-dest"},
        {{"--allow-dest", "127.1"}, "--allow-dest"},
        {{"--allow-dest", "somewhere"}, "--allow-dest"},
        {{"--allow-origin", "https://example.org/"}, "--allow-origin"},
        {{"--allow-origin", "*"}, "--allow-origin"},
        {{"--handshake-timeout", "0"}, "expected a whole number from 1 to 4294967295, got '0'"},
        {{"--handshake-timeout", "1.5"}, "--handshake-timeout"},
        {{"--idle-timeout", "-1"}, "tip: to pass '-1' as a value"},
        {{"--max-connections", "4294967296"}, "--max-connections"},
        {{"--max-connections-per-ip", "0x10"}, "--max-connections-per-ip"},
        {{"--max-datagram-rate", "0"}, "--max-datagram-rate"},
        {{"--max-datagram-rate", "10/0"}, "--max-datagram-rate"},
        {{"--max-warnings-per-second", ""}, "--max-warnings-per-second"},
        {{"--handshake-timeout", "5", "--handshake-timeout", "6"}, "--handshake-timeout"},
        {{"--drain-timeout", "0"}, "--drain-timeout"},
        {{"--workers", "0"}, "--workers"},
        {{"--workers", "1025"}, "expected a whole number from 1 to 1024, got '1025'"},
        {{"--batch-delay", "0"}, "expected a whole number of microseconds from 1 to 1000, got '0'"},
        {{"--batch-delay", "1001"}, "expected a whole number of microseconds from 1 to 1000, got '1001'"},
        {{"--batch-delay", "200us"}, "--batch-delay"},
        {{"--trust-proxy", "10.0.0.0/8:80"}, "--trust-proxy"},
        {{"--proxy-protocol"}, "--proxy-protocol requires --trust-proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
        const auto& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.to_stderr);
        EXPECT_NE(exit.text.find(c.says), std::string::npos) << exit.text;
    }
}

// Help and version also come back as a CliExit, so the caller has one way to print and leave. Only
// the status and the stream set them apart from usage errors, which have status 2 and go to
// stderr.
TEST(ParseCli, HelpAndVersionGoToStdoutWithStatusZero) {
    auto version = std::get<CliExit>(parse({"--version"}));
    EXPECT_EQ(version.text, "quillmere-wsbridge 0.1.0\n");
    EXPECT_EQ(version.status, 0);
    EXPECT_FALSE(version.to_stderr);
    EXPECT_EQ(std::get<CliExit>(parse({"-V"})).text, "quillmere-wsbridge 0.1.0\n");

    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        auto help = std::get<CliExit>(parse({flag}));
        EXPECT_EQ(help.status, 0);
        EXPECT_FALSE(help.to_stderr);
        // Looks for fragments only, so a failure here names the missing piece; the full layout is
        // compared in HelpTextIsExactly.
        for (const char* text : {"WebSocket→UDP bridge in front of one or more ACE servers.", "LISTEN",
                                 "WS listen address (host:port)", "0.0.0.0:8080", "DEFAULT_WORLD_PORT_OFFSET",
                                 "ACE convention is +1", "QUILLMERE_LOG", "QUILLMERE_LOG_STYLE", "Exposure controls",
                                 "--allow-dest", "--deny-dest", "--allow-origin", "--handshake-timeout",
                                 "--idle-timeout", "--max-connections-per-ip", "--max-datagram-rate",
                                 "--max-warnings-per-second"})
            EXPECT_NE(help.text.find(text), std::string::npos) << text << "\n" << help.text;
    }
}

TEST(ConfigFromCli, RejectsAListenValueThatIsNotASocketAddress) {
    // Host names are not resolved, a port is required, and an IPv6 address needs brackets, because
    // in "::1:8080" the port cannot be told from the address. 65536 is one past the highest port.
    for (const char* listen : {"localhost:8080", "127.0.0.1", "::1:8080", "127.0.0.1:65536"}) {
        SCOPED_TRACE(listen);
        auto config = Config::from_cli(cli_for(listen, 1));
        ASSERT_FALSE(config);
        // The "#" form of the error prints the outer message followed by its cause, joined with a
        // colon, so the comparison covers both the option with its value and the reason.
        EXPECT_EQ(fmt::format("{:#}", config.error()),
                  fmt::format("invalid --listen value: {}: invalid socket address syntax", listen));
    }
}

// Config does not check the offset against any port. With -70000 even the highest port would give
// 65535 - 70000 = -4465, yet the value is kept, so code that adds the offset has to check the sum
// itself.
TEST(ConfigFromCli, KeepsPortZeroAndAnyOffset) {
    auto config = Config::from_cli(cli_for("0.0.0.0:0", -70000));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->listen.port, 0);
    EXPECT_EQ(config->default_world_port_offset, -70000);
}

TEST(ConfigFromCli, MetricsListenTakesTheListenSyntaxAndIsOffWithoutIt) {
    struct Case {
        std::vector<const char*> args;
        std::optional<std::string> address;  // as configured; nullopt: off
        std::string error;                   // when from_cli fails
    };
    // The bad addresses get through parse and are refused only by from_cli; the std::get<Cli>
    // below relies on that. An empty error string marks a row that must succeed.
    const Case cases[] = {
        {{}, std::nullopt, ""},
        {{"--metrics-listen", "127.0.0.1:9100"}, "127.0.0.1:9100", ""},
        {{"--metrics-listen=[::1]:0"}, "[::1]:0", ""},
        {{"--metrics-listen", "localhost:9100"}, std::nullopt,
         "invalid --metrics-listen value: localhost:9100: invalid socket address syntax"},
        {{"--metrics-listen", "9100"}, std::nullopt, "invalid --metrics-listen value: 9100: invalid socket address syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto config = Config::from_cli(std::get<Cli>(parse(c.args)));
        if (!c.error.empty()) {
            ASSERT_FALSE(config);
            EXPECT_EQ(fmt::format("{:#}", config.error()), c.error);
            continue;
        }
        ASSERT_TRUE(config) << fmt::format("{:#}", config.error());
        // Compares presence before value, and as an ASSERT, so that a mismatch leaves the test
        // before the optional is dereferenced.
        ASSERT_EQ(config->metrics_listen.has_value(), c.address.has_value());
        if (c.address) {
            EXPECT_EQ(config->metrics_listen->to_string(), *c.address);
        }
    }
}

TEST(ParseCli, MetricsListenIsGivenOnceAndListedUnderMonitoring) {
    auto twice = std::get<CliExit>(parse({"--metrics-listen", "127.0.0.1:1", "--metrics-listen", "127.0.0.1:2"}));
    EXPECT_EQ(twice.status, 2);
    EXPECT_TRUE(twice.to_stderr);
    auto help = std::get<CliExit>(parse({"--help"})).text;
    auto group = help.find("Monitoring:");
    ASSERT_NE(group, std::string::npos) << help;
    // The search starts at the heading, so an option listed in an earlier group would not satisfy
    // it.
    EXPECT_NE(help.find("--metrics-listen ADDR", group), std::string::npos) << help;
    EXPECT_NE(help.find("/readyz, 503 while draining", group), std::string::npos) << help;
}

TEST(ConfigFromCli, WebRtcTakesAUdpAddressAndAnOptionalPublicIp) {
    struct Case {
        std::vector<const char*> args;
        std::optional<std::string> listen;  // as configured; nullopt: off
        std::optional<std::string> public_ip;
        std::string error;  // when from_cli fails
    };
    // The public address must be a literal without a port, in either IP version, while the listen
    // address needs a port and may be a wildcard with port 0. The last row shows that a good
    // --webrtc does not rescue a bad public address: from_cli fails as a whole.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, ""},
        {{"--webrtc", "0.0.0.0:8443"}, "0.0.0.0:8443", std::nullopt, ""},
        {{"--webrtc=[::]:0", "--webrtc-public-ip", "2001:db8::7"}, "[::]:0", "2001:db8::7", ""},
        {{"--webrtc", "0.0.0.0:8443", "--webrtc-public-ip", "203.0.113.5"}, "0.0.0.0:8443", "203.0.113.5", ""},
        {{"--webrtc", "8443"}, std::nullopt, std::nullopt, "invalid --webrtc value: 8443: invalid socket address syntax"},
        {{"--webrtc", "0.0.0.0:8443", "--webrtc-public-ip", "bridge.example"}, std::nullopt, std::nullopt,
         "invalid --webrtc-public-ip value: bridge.example: expected an IPv4 or IPv6 address literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto config = Config::from_cli(std::get<Cli>(parse(c.args)));
        if (!c.error.empty()) {
            ASSERT_FALSE(config);
            EXPECT_EQ(fmt::format("{:#}", config.error()), c.error);
            continue;
        }
        ASSERT_TRUE(config) << fmt::format("{:#}", config.error());
        ASSERT_EQ(config->webrtc.has_value(), c.listen.has_value());
        // With WebRTC off there is no address to look at, and the checks below would dereference
        // an empty optional.
        if (!c.listen) continue;
        EXPECT_EQ(config->webrtc->listen.to_string(), *c.listen);
        ASSERT_EQ(config->webrtc->public_ip.has_value(), c.public_ip.has_value());
        if (c.public_ip) {
            EXPECT_EQ(config->webrtc->public_ip->to_string(), *c.public_ip);
        }
    }
}

// The dependency is checked while parsing, so this is a usage error with status 2 and not an error
// from from_cli, even though the address itself is well formed.
TEST(ParseCli, WebRtcPublicIpNeedsWebRtc) {
    auto alone = std::get<CliExit>(parse({"--webrtc-public-ip", "203.0.113.5"}));
    EXPECT_EQ(alone.status, 2);
    EXPECT_TRUE(alone.to_stderr);
    EXPECT_NE(alone.text.find("--webrtc-public-ip requires --webrtc"), std::string::npos) << alone.text;
}

TEST(ConfigFromCli, WebTransportTakesAUdpAddressAndTheTlsPairAsItsCertificate) {
    struct Case {
        std::vector<const char*> args;
        std::optional<std::string> listen;       // as configured; nullopt: off
        std::optional<std::string> certificate;  // the PEM file QUIC is to show; nullopt: one made at start-up
        bool webrtc = false;
        std::string error;  // when from_cli fails
    };
    // The TLS pair becomes the WebTransport certificate only when --webtransport is given too: the
    // row with the pair alone leaves WebTransport off. The row that puts --webtransport between
    // --tls-cert and --tls-key shows that the order of options does not matter. Rows are filled by
    // position, so a row with an error has to spell out the webrtc flag before it.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, false, ""},
        {{"--webtransport", "0.0.0.0:4433"}, "0.0.0.0:4433", std::nullopt, false, ""},
        {{"--webtransport=[::1]:0"}, "[::1]:0", std::nullopt, false, ""},
        {{"--webtransport", "127.0.0.1:4433", "--webrtc", "127.0.0.1:8443"}, "127.0.0.1:4433", std::nullopt, true, ""},
        {{"--tls-cert", "bridge.pem", "--webtransport", "0.0.0.0:4433", "--tls-key", "bridge.key"}, "0.0.0.0:4433",
         "bridge.pem", false, ""},
        {{"--tls-cert", "bridge.pem", "--tls-key", "bridge.key"}, std::nullopt, std::nullopt, false, ""},
        {{"--webtransport", "4433"}, std::nullopt, std::nullopt, false,
         "invalid --webtransport value: 4433: invalid socket address syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto config = Config::from_cli(std::get<Cli>(parse(c.args)));
        if (!c.error.empty()) {
            ASSERT_FALSE(config);
            EXPECT_EQ(fmt::format("{:#}", config.error()), c.error);
            continue;
        }
        ASSERT_TRUE(config) << fmt::format("{:#}", config.error());
        // Checked for each successful row, including those without WebTransport, because neither
        // transport may switch the other on.
        EXPECT_EQ(config->webrtc.has_value(), c.webrtc);
        ASSERT_EQ(config->webtransport.has_value(), c.listen.has_value());
        if (!c.listen) continue;
        EXPECT_EQ(config->webtransport->listen.to_string(), *c.listen);
        ASSERT_EQ(config->webtransport->certificate.has_value(), c.certificate.has_value());
        if (c.certificate) {
            EXPECT_EQ(config->webtransport->certificate->certificate, *c.certificate);
            // The key is a fixed string rather than a column of the table, so a new row that
            // expects a certificate must use bridge.key as well.
            EXPECT_EQ(config->webtransport->certificate->key, "bridge.key");
        }
    }
}

TEST(ParseCli, WebTransportIsGivenOnce) {
    auto twice = std::get<CliExit>(parse({"--webtransport", "127.0.0.1:1", "--webtransport", "127.0.0.1:2"}));
    EXPECT_EQ(twice.status, 2);
    EXPECT_TRUE(twice.to_stderr);
}

// The whole --help text: the options are defined from a table, and a row out
// of order, a group or a `Needs:` lost, would change it.
TEST(ParseCli, HelpTextIsExactly) {
    const std::string expected = R"(WebSocket→UDP bridge in front of one or more ACE servers. Each WS connection announces its destination via a JSON handshake; binary frames after that carry only [port:u16][payload].
Usage: quillmere-wsbridge [OPTIONS]

Options:
  -h,--help                   Print this help message and exit
  -V,--version                Display program version information and exit
  --listen LISTEN=0.0.0.0:8080
                              WS listen address (host:port)
  --default-world-port-offset DEFAULT_WORLD_PORT_OFFSET=1
                              Default world-port offset relative to the announced login port. Used when a handshake omits `world_port`. ACE convention is +1
  --drain-timeout SECONDS     On SIGTERM or SIGINT, stop accepting and let open connections run this long, then close them with 1001 and exit 0. Without it a signal ends the process at once
  --workers N                 Connection worker threads. Default: one per processor the process may run on (its CPU affinity), and no more than its cgroup's CPU quota allows
  --batch-delay MICROSECONDS  After handling datagrams, a worker waits this long (1 to 1000) and then handles what came meanwhile on all its connections at once: fewer wake-ups with many players, up to this much added latency. Without it each datagram is handled as it comes


Exposure controls:
  --allow-dest RULE ...       Relay only to destinations matching one of these rules (repeatable): a CIDR with an optional port or port range (10.1.0.0/16:9000-9100, [2001:db8::/32]:27015) or `private`
  --deny-dest RULE ...        Never relay to destinations matching this rule (repeatable; wins over --allow-dest). `private` is loopback, private, link-local, multicast and reserved ranges, in any IPv6 form
  --allow-origin ORIGIN ...   Accept upgrade requests only from this Origin (repeatable): scheme://host[:port], the host may start with `*.`; others get HTTP 403
  --handshake-timeout SECONDS End a connection whose handshake reply has not been sent this long after accept
  --idle-timeout SECONDS      End a relaying connection after this long without a datagram in either direction
  --max-connections N         Open connections at most, in the whole process; more get HTTP 503
  --max-connections-per-ip N  Open connections at most from one client address; more get HTTP 429
  --max-datagram-rate N[/BURST]
                              Datagrams per second a client may send, per connection (token bucket); the excess is dropped
  --trust-proxy CIDR ...      Peers in this range (repeatable; a CIDR or an address) may state the client's address: in the last untrusted X-Forwarded-For (or Forwarded for=) address, or in a PROXY header with --proxy-protocol. It replaces the peer in the label and the per-address cap
  --proxy-protocol Needs: --trust-proxy
                              Every connection from a --trust-proxy peer starts with a PROXY protocol v1 or v2 header; one without it is ended
  --max-warnings-per-second N Dropped-datagram warnings per connection and accept failures per process, at most; the excess is summarised once a second


Monitoring:
  --metrics-listen ADDR       Serve Prometheus metrics (/metrics) and health probes (/healthz; /readyz, 503 while draining) over HTTP on this address (host:port), apart from the WS listener. Off unless given


TLS:
  --tls-cert FILE Needs: --tls-key
                              Serve wss:// with this PEM certificate (the chain may follow it); re-read with the key on SIGHUP
  --tls-key FILE Needs: --tls-cert
                              The PEM private key of --tls-cert


WebRTC:
  --webrtc ADDR               Offer browsers an unreliable WebRTC data channel beside the WebSocket, on this UDP address (host:port), shared by every peer connection. Off unless given
  --webrtc-public-ip IP Needs: --webrtc
                              The address browsers reach --webrtc at, when the bridge is behind NAT (default: the --webrtc address, or the one each client reached the WebSocket at when that is a wildcard)


WebTransport:
  --webtransport ADDR         Offer browsers WebTransport datagrams over HTTP/3 on this UDP address (host:port), shared by every session; its certificate is the --tls-cert pair, or one made at start-up. Off unless given

Environment:
  QUILLMERE_LOG        log filter, e.g. "info" (default), "warn", "quillmere_wsbridge=trace", "off"
  QUILLMERE_LOG_STYLE  "always", "never" or "auto" (colour only on a terminal)

)";
    EXPECT_EQ(std::get<CliExit>(parse({"--help"})).text, expected);
}

TEST(ParseCli, EveryOptionWithAValueTakesAHyphenWordOnlyAfterEquals) {
    // The list is written by hand and not derived from the option table, so a new option that
    // takes a value has to be added here as well as to the help text above. Some of these options
    // also need a companion that is missing here, and the tip about the hyphen must still be what
    // the user reads.
    for (const char* option :
         {"--listen", "--default-world-port-offset", "--drain-timeout", "--workers", "--batch-delay", "--allow-dest", "--deny-dest", "--allow-origin",
          "--handshake-timeout", "--idle-timeout", "--max-connections", "--max-connections-per-ip",
          "--max-datagram-rate", "--trust-proxy", "--max-warnings-per-second", "--metrics-listen", "--tls-cert",
          "--tls-key", "--webrtc", "--webrtc-public-ip", "--webtransport"}) {
        SCOPED_TRACE(option);
        auto exit = std::get<CliExit>(parse({option, "-5"}));
        EXPECT_EQ(exit.status, 2);
        EXPECT_NE(exit.text.find(fmt::format("tip: to pass '-5' as a value, use '{}=-5'", option)), std::string::npos)
            << exit.text;
    }
    // A flag takes no value, so the word after it is an option of its own.
    auto flag = std::get<CliExit>(parse({"--proxy-protocol", "-5"}));
    // The call still has to fail, or std::get would throw, but a tip to write --proxy-protocol=-5
    // would be wrong advice for a flag.
    EXPECT_EQ(flag.text.find("tip:"), std::string::npos) << flag.text;
}

// The file names are kept as plain strings. The test creates neither file and from_cli still
// succeeds, so a wrong path is not something this step reports.
TEST(ConfigFromCli, TlsFilesAndDrainTimeoutAreKeptAsGiven) {
    auto parsed = parse({"--tls-cert", "chain.pem", "--tls-key", "key.pem", "--drain-timeout", "30"});
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).text;
    auto config = Config::from_cli(std::get<Cli>(parsed));
    ASSERT_TRUE(config) << fmt::format("{:#}", config.error());
    ASSERT_TRUE(config->tls);
    EXPECT_EQ(config->tls->certificate, "chain.pem");
    EXPECT_EQ(config->tls->key, "key.pem");
    EXPECT_EQ(config->drain_timeout, std::chrono::seconds(30));

    auto defaults = Config::from_cli(std::get<Cli>(parse({})));
    ASSERT_TRUE(defaults);
    // Options that were not given stay empty optionals, which keeps "no drain" and "no batching"
    // distinct from a zero duration.
    EXPECT_FALSE(defaults->tls);
    EXPECT_FALSE(defaults->drain_timeout);
    EXPECT_FALSE(defaults->batch_delay);
}

TEST(ConfigFromCli, BatchDelayIsKeptInMicroseconds) {
    // The first element names std::pair so that the type of the list can be deduced; the plain
    // braces after it convert to that type. 1 and 1000 are the two ends of the accepted range.
    for (auto [given, micros] : {std::pair{"1", 1}, {"250", 250}, {"1000", 1000}}) {
        SCOPED_TRACE(given);
        auto config = Config::from_cli(std::get<Cli>(parse({"--batch-delay", given})));
        ASSERT_TRUE(config) << fmt::format("{:#}", config.error());
        EXPECT_EQ(config->batch_delay, std::chrono::microseconds(micros));
    }
}

// Fills the map of given values by hand, skipping the parser's checks, to show that from_cli
// validates them again and does not rely on parse_cli having run.
TEST(ConfigFromCli, NamesTheOptionAndValueThatFailWhenGivenDirectly) {
    struct Case {
        const char* option;
        std::vector<std::string> values;
        const char* error;
    };
    const Case cases[] = {
        {"--allow-dest", {"10.0.0.0/8", "10.0.0.0/33"}, "invalid --allow-dest value: 10.0.0.0/33: "},
        {"--max-connections", {"0"}, "invalid --max-connections value: 0: expected a whole number"},
        {"--idle-timeout", {"soon"}, "invalid --idle-timeout value: soon: expected a whole number"},
        {"--trust-proxy", {"private"}, "invalid --trust-proxy value: private: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        Cli cli;
        cli.given[c.option] = c.values;
        auto config = Config::from_cli(cli);
        ASSERT_FALSE(config);
        // Calling rfind with position 0 can match only at the start, so this is a prefix test: the
        // option, the value and their order are fixed, while the wording of the reason after them
        // is left open.
        EXPECT_EQ(fmt::format("{:#}", config.error()).rfind(c.error, 0), 0u) << fmt::format("{:#}", config.error());
    }
}

}  // namespace
}  // namespace wsbridge
