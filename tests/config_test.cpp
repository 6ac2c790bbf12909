/*
 * Exercises the two stages that turn the command line into settings. parse_cli yields either a Cli
 * or a CliExit carrying text, status and output stream; Config::from_cli then turns the listen
 * text into a socket address and can still fail. Most tests go through the parse helper, while the
 * last two build a Cli by hand to reach the second stage alone.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wsbridge {
namespace {

// Puts the program name in front because argument parsing expects it as argv[0]. The vector is a
// copy, so the tables of the callers stay unchanged. No null pointer follows the last argument, so
// the count alone bounds the array.
std::variant<Cli, CliExit> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quillmere-wsbridge");
    return parse_cli(static_cast<int>(args.size()), args.data());
}

TEST(ParseCli, DefaultsWithoutArguments) {
    // std::get throws when the variant holds a CliExit, so an unexpected exit fails the test here.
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
        // The streamed message is evaluated only when the assertion fails, so std::get<CliExit> is
        // not reached while the variant holds a Cli.
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<CliExit>(parsed).text;
        EXPECT_EQ(std::get<Cli>(parsed).listen, c.listen);
        EXPECT_EQ(std::get<Cli>(parsed).default_world_port_offset, c.offset);
    }
}

TEST(ParseCli, UsageErrorsExitWithStatusTwoAndAUsageLine) {
    // A value of -1 is refused as a separate word although the form with an equals sign takes it.
    // The values 2147483648 and -2147483649 lie one past each end of the 32-bit range. Repeating
    // an option is an error even when both values are valid, and the last row is not valid UTF-8.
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
        // Looks for fragments instead of the whole text, so line breaks and spacing in the help
        // may change without breaking the test.
        for (const char* text : {"WebSocket→UDP bridge in front of one or more ACE servers.", "LISTEN",
                                 "WS listen address (host:port)", "0.0.0.0:8080", "DEFAULT_WORLD_PORT_OFFSET",
                                 "ACE convention is +1", "QUILLMERE_LOG", "QUILLMERE_LOG_STYLE"})
            EXPECT_NE(help.text.find(text), std::string::npos) << text << "\n" << help.text;
    }
}

TEST(ConfigFromCli, RejectsAListenValueThatIsNotASocketAddress) {
    // In turn: a host name, which is not resolved; a missing port; an IPv6 address without
    // brackets; and a port one above 65535.
    for (const char* listen : {"localhost:8080", "127.0.0.1", "::1:8080", "127.0.0.1:65536"}) {
        SCOPED_TRACE(listen);
        auto config = Config::from_cli(Cli{listen, 1});
        ASSERT_FALSE(config);
        // The # form prints the whole error chain on one line, outer context first and root cause
        // last.
        EXPECT_EQ(fmt::format("{:#}", config.error()),
                  fmt::format("invalid --listen value: {}: invalid socket address syntax", listen));
    }
}

TEST(ConfigFromCli, KeepsPortZeroAndAnyOffset) {
    // The offset is carried through without a range check, even though -70000 is larger in size
    // than any port number.
    auto config = Config::from_cli(Cli{"0.0.0.0:0", -70000});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->listen.port, 0);
    EXPECT_EQ(config->default_world_port_offset, -70000);
}

}  // namespace
}  // namespace wsbridge
