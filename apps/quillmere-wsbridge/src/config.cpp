#include "config.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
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

// A separate word that starts with '-' is taken for an option, never for a
// value: a negative offset must be attached with '='.
std::optional<std::string> hyphen_value_error(int argc, const char* const* argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view option = argv[i], next = argv[i + 1];
        bool takes_value = option == "--listen" || option == "--default-world-port-offset";
        if (takes_value && next.size() > 1 && next.front() == '-')
            return fmt::format("error: unexpected argument '{}' found\n\n  tip: to pass '{}' as a value, use '{}={}'\n\n{}",
                               next, next, option, next, USAGE);
    }
    return std::nullopt;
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

Result<Config> Config::from_cli(Cli cli) {
    auto listen = parse_socket_address(cli.listen);
    if (!listen) return listen.error().context(fmt::format("invalid --listen value: {}", cli.listen));
    return Config{*listen, cli.default_world_port_offset};
}

}  // namespace wsbridge
