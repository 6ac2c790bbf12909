#pragma once

// The bridge's options, each declared once as a row of one table, as nginx
// declares its directives: the name, what --help says about it, the shape of
// its values and where a value goes in the Config. parse_cli defines the
// command line from the rows and Config::from_cli reads each value through
// its row. Adding an option is adding a row (and the Config field it sets).

#include "config/config.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wsbridge {

// A Config being built from the options, one value at a time. Most values go
// straight into `config`; those that Config holds as one policy built from
// every value at once wait here until assemble().
struct ConfigDraft {
    Config config;
    std::vector<DestRule> allow_dest, deny_dest;
    std::vector<OriginRule> allow_origin;
    std::vector<Cidr> trust_proxy;
    std::optional<std::string> tls_cert, tls_key;
    std::optional<SocketAddress> webrtc;
    std::optional<IpAddress> webrtc_public_ip;
    std::optional<SocketAddress> webtransport;

    Config assemble() &&;
};

// How an option's values are given on the command line.
enum class Shape : std::uint8_t {
    once,        // one value; given twice is a usage error
    repeatable,  // any number of values, kept in order
    flag,        // no value
};

// What a value that does not parse is: a usage error, refused by parse_cli
// (exit status 2), or an error in the configuration, refused by
// Config::from_cli (exit status 1).
enum class BadValue : std::uint8_t { usage_error, config_error };

// Parses one value of the option and writes it into the draft. A flag's
// setter is handed an empty text.
using Setter = std::function<Result<void>(ConfigDraft&, std::string_view)>;

// The field of Cli an option with a default keeps its value in, the default
// --help shows; the other options' values go to Cli::given.
using CliField = std::variant<std::monostate, std::string Cli::*, std::int32_t Cli::*>;

struct OptionSpec {
    std::string_view name;        // "--allow-dest"
    std::string_view value_name;  // "RULE", as --help shows the value; empty for a flag
    std::string_view group;       // the heading --help lists it under; empty for the general options
    std::string_view help;
    Shape shape;
    BadValue bad_value;
    Setter set;
    std::string_view needs = {};  // an option without which this one is a usage error
    CliField field = {};
};

// Every option, in the order --help lists them within their groups.
std::span<const OptionSpec> option_table();

// A decimal signed 32-bit integer with an optional sign; unlike the command
// line parser's own conversion, never hexadecimal or octal.
Result<std::int32_t> parse_decimal_i32(std::string_view text);

}  // namespace wsbridge
