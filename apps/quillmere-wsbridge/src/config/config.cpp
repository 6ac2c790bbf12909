#include "config/config.hpp"

#include "config/options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <deque>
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

bool takes_value(std::string_view option) {
    const auto table = option_table();
    return std::any_of(table.begin(), table.end(),
                       [&](const OptionSpec& spec) { return spec.name == option && spec.shape != Shape::flag; });
}

// A separate word that starts with '-' is taken for an option, never for a
// value: a negative offset must be attached with '='.
std::optional<std::string> hyphen_value_error(int argc, const char* const* argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view option = argv[i], next = argv[i + 1];
        if (takes_value(option) && next.size() > 1 && next.front() == '-')
            return fmt::format(
                "error: unexpected argument '{}' found\n\n  tip: to pass '{}' as a value, use '{}={}'\n\n{}", next,
                next, option, next, USAGE);
    }
    return std::nullopt;
}

// Checks a value with the setter that from_cli uses, on a draft of its own,
// so that a bad one is a usage error (status 2) like any other.
CLI::Validator checked_by(const OptionSpec& spec) {
    return CLI::Validator(
        [&spec](std::string& text) -> std::string {
            ConfigDraft scratch;
            auto checked = spec.set(scratch, text);
            return checked ? std::string{} : fmt::format("invalid value '{}': {:#}", text, checked.error());
        },
        "", std::string(spec.value_name));
}

// Rewrites a decimal i32 in plain form, for the parser's own conversion,
// which would also take hex and octal.
CLI::Validator plain_decimal_i32() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto value = parse_decimal_i32(text);
            if (!value) return fmt::format("invalid value '{}': {:#}", text, value.error());
            text = std::to_string(*value);
            return {};
        },
        "", "decimal i32");
}

// Where CLI11 writes the values of an option without a field in Cli while
// it parses; parse_cli moves them to Cli::given.
struct Typed {
    std::optional<std::string> one;
    std::vector<std::string> many;
    bool flag = false;
};

// Defines one option on the command line from its row: the value kept where
// the row's shape and field say, checked when a bad value is a usage error.
CLI::Option* define(CLI::App& app, Cli& cli, Typed& typed, const OptionSpec& spec) {
    const std::string name(spec.name), help(spec.help), value_name(spec.value_name);
    CLI::Option* option = nullptr;
    if (spec.shape == Shape::flag) {
        option = app.add_flag(name, typed.flag, help);
    } else if (spec.shape == Shape::repeatable) {
        option = app.add_option(name, typed.many, help)->type_name(value_name);
    } else {
        option = std::visit(
            [&](auto field) {
                if constexpr (std::is_same_v<decltype(field), std::monostate>)
                    return app.add_option(name, typed.one, help)->type_name(value_name);
                else
                    return app.add_option(name, cli.*field, help)->type_name(value_name)->capture_default_str();
            },
            spec.field);
        option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    // An integer field takes the text CLI11 converts, so its value is
    // checked and rewritten in one step.
    if (std::holds_alternative<std::int32_t Cli::*>(spec.field))
        option->transform(plain_decimal_i32());
    else if (spec.shape != Shape::flag && spec.bad_value == BadValue::usage_error)
        option->check(checked_by(spec));
    if (!spec.group.empty()) option->group(std::string(spec.group));
    return option;
}

void define_command(CLI::App& app, Cli& cli, std::deque<Typed>& typed) {
    app.name(PROGRAM_NAME);
    app.description(ABOUT);
    app.footer(ENVIRONMENT_HELP);
    app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION));
    std::vector<CLI::Option*> options;
    for (const auto& spec : option_table()) options.push_back(define(app, cli, typed.emplace_back(), spec));
    for (std::size_t i = 0; i < options.size(); ++i)
        if (!option_table()[i].needs.empty()) options[i]->needs(app.get_option(std::string(option_table()[i].needs)));
}

// The values CLI11 parsed into `typed`, by option name.
void keep_given(Cli& cli, const std::deque<Typed>& typed) {
    const auto table = option_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string name(table[i].name);
        if (typed[i].one) cli.given[name] = {*typed[i].one};
        if (!typed[i].many.empty()) cli.given[name] = typed[i].many;
        if (typed[i].flag) cli.given[name] = {""};
    }
}

// The values of one option in `cli`, as typed.
std::vector<std::string> values_of(const Cli& cli, const OptionSpec& spec) {
    if (auto field = std::get_if<std::string Cli::*>(&spec.field)) return {cli.**field};
    if (auto field = std::get_if<std::int32_t Cli::*>(&spec.field)) return {std::to_string(cli.**field)};
    auto given = cli.given.find(spec.name);
    return given == cli.given.end() ? std::vector<std::string>{} : given->second;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (!valid_utf8(argv[i]))
            return CliExit{fmt::format("error: invalid UTF-8 was detected in one or more arguments\n\n{}", USAGE), true,
                           2};

    if (auto error = hyphen_value_error(argc, argv)) return CliExit{*error, true, 2};

    Cli cli;
    std::deque<Typed> typed;
    CLI::App app;
    define_command(app, cli, typed);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return CliExit{app.help(), false, 0};
    } catch (const CLI::CallForVersion& version) {
        return CliExit{fmt::format("{}\n", version.what()), false, 0};
    } catch (const CLI::ParseError& error) {
        return CliExit{fmt::format("error: {}\n\n{}", error.what(), USAGE), true, 2};
    }
    keep_given(cli, typed);
    return cli;
}

Result<Config> Config::from_cli(Cli cli) {
    ConfigDraft draft;
    for (const auto& spec : option_table())
        for (const auto& text : values_of(cli, spec))
            if (auto set = spec.set(draft, text); !set)
                return std::move(set).error().context(fmt::format("invalid {} value: {}", spec.name, text));
    return std::move(draft).assemble();
}

}  // namespace wsbridge
