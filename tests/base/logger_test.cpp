#include "base/logger.hpp"

#include <gtest/gtest.h>

namespace wsbridge::logging {
namespace {

constexpr std::int64_t JUNE_FIRST_NOON = 1717243200;  // 2024-06-01T12:00:00Z

TEST(FormatLine, PlainLineHasTheFixedShape) {
    EXPECT_EQ(format_line(JUNE_FIRST_NOON, Level::info, TARGET, "listening", false),
              "[2024-06-01T12:00:00Z INFO  quillmere_wsbridge::bridge] listening\n");
    EXPECT_EQ(format_line(JUNE_FIRST_NOON, Level::debug, TARGET, "x", false),
              "[2024-06-01T12:00:00Z DEBUG quillmere_wsbridge::bridge] x\n");
    EXPECT_EQ(format_line(JUNE_FIRST_NOON, Level::warn, TARGET, "a\nb\nc", false),
              "[2024-06-01T12:00:00Z WARN  quillmere_wsbridge::bridge] a\n    b\n    c\n");
}

// A thread reuses its last timestamp while the second stays the same: lines
// in turn, repeating, advancing and going back, each carry their own time.
TEST(FormatLine, EveryLineCarriesItsOwnSecond) {
    struct Case {
        std::int64_t seconds;
        const char* line;
    };
    const Case cases[] = {
        {JUNE_FIRST_NOON, "[2024-06-01T12:00:00Z INFO  quillmere_wsbridge::bridge] m\n"},
        {JUNE_FIRST_NOON, "[2024-06-01T12:00:00Z INFO  quillmere_wsbridge::bridge] m\n"},
        {JUNE_FIRST_NOON + 1, "[2024-06-01T12:00:01Z INFO  quillmere_wsbridge::bridge] m\n"},
        {JUNE_FIRST_NOON + 86399, "[2024-06-02T11:59:59Z INFO  quillmere_wsbridge::bridge] m\n"},
        {JUNE_FIRST_NOON, "[2024-06-01T12:00:00Z INFO  quillmere_wsbridge::bridge] m\n"},
        {0, "[1970-01-01T00:00:00Z INFO  quillmere_wsbridge::bridge] m\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_line(c.seconds, Level::info, TARGET, "m", false), c.line) << c.seconds;
}

TEST(FormatLine, AMessageEndingInANewlineKeepsItsIndent) {
    EXPECT_EQ(format_line(JUNE_FIRST_NOON, Level::error, TARGET, "a\n", false),
              "[2024-06-01T12:00:00Z ERROR quillmere_wsbridge::bridge] a\n    \n");
}

TEST(FormatLine, StylingTouchesOnlyBracketsAndLevel) {
    auto styled = format_line(JUNE_FIRST_NOON, Level::warn, TARGET, "msg", true);
    EXPECT_EQ(styled,
              "\x1b[2m[\x1b[0m2024-06-01T12:00:00Z \x1b[33mWARN \x1b[0m quillmere_wsbridge::bridge"
              "\x1b[2m]\x1b[0m msg\n");
}

TEST(Filter, LongestMatchingTargetDecides) {
    struct Case {
        const char* spec;
        Level bridge;  // the level for the bridge's target
        Level max;
    };
    const Case cases[] = {
        {"info", Level::info, Level::info},
        {"warn", Level::warn, Level::warn},
        {"off", Level::off, Level::off},
        {"", Level::error, Level::error},
        {"TRACE", Level::trace, Level::trace},
        {"quillmere_wsbridge=debug", Level::debug, Level::debug},
        {"warn,quillmere_wsbridge=trace", Level::trace, Level::trace},
        {"quillmere_wsbridge=trace,quillmere_wsbridge::bridge=warn", Level::warn, Level::trace},
        {"quillmere_wsbridge::bridge=warn,quillmere_wsbridge=trace", Level::warn, Level::trace},
        {"other_crate=debug", Level::off, Level::debug},
        {"warn,other_crate=debug", Level::warn, Level::debug},
        {"quillmere_wsbridge", Level::trace, Level::trace},
        {"quillmere_wsbridge::bridgeX=info", Level::off, Level::info},
        {" info , quillmere_wsbridge = debug ", Level::debug, Level::debug},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        std::vector<std::string> warnings;
        auto filter = Filter::parse(c.spec, warnings);
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(filter.level_for(TARGET), c.bridge);
        EXPECT_EQ(filter.max_level(), c.max);
    }
}

TEST(Filter, BadDirectivesWarnAndAreSkipped) {
    std::vector<std::string> warnings;
    auto filter = Filter::parse("quillmere_wsbridge=loud,debug,a=b=c,=info", warnings);
    EXPECT_EQ(filter.level_for(TARGET), Level::debug);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "invalid logging spec 'quillmere_wsbridge=loud'");
    EXPECT_EQ(warnings[1], "invalid logging spec 'a=b=c'");
    EXPECT_EQ(warnings[2], "invalid logging spec '=info'");
}

TEST(ParseStyle, OnlyAlwaysAndNeverAreForced) {
    EXPECT_EQ(parse_style(nullptr), Style::automatic);
    EXPECT_EQ(parse_style("always"), Style::always);
    EXPECT_EQ(parse_style("never"), Style::never);
    EXPECT_EQ(parse_style("auto"), Style::automatic);
    EXPECT_EQ(parse_style("ALWAYS"), Style::automatic);
}

}  // namespace
}  // namespace wsbridge::logging
