/*
 * Checks both sides of the handshake text: reading a client's hello from JSON, and writing the
 * server's success or failure reply. Accepted hellos are compared as whole values, while refused
 * ones are compared by message and by the line and column where reading stopped. Replies are
 * compared byte for byte, so key order and escaping count too. The last test joins the two sides
 * by feeding a reply's escaped error text back to the reader as a host.
 */
#include "handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wsbridge {
namespace {

// Leaving out the world port gives nullopt, which is what both an absent and a null `world_port`
// must parse to.
ClientHello hello(std::uint32_t v, std::string host, std::uint16_t login_port,
                  std::optional<std::uint16_t> world_port = std::nullopt) {
    return ClientHello{v, std::move(host), login_port, world_port};
}

// Accepted input yields a marker instead of an error, so a test that expects a refusal fails with
// a readable comparison and does not ask a successful result for its error.
std::string error_text(std::string_view text) {
    auto parsed = parse_client_hello(text);
    if (parsed) return "(accepted)";
    return fmt::format("{:#}", parsed.error());
}

TEST(ParseClientHello, AcceptsTheObjectAndArrayForms) {
    struct Case {
        std::string_view text;
        ClientHello expected;
    };
    // Object keys may come in any order and are case-sensitive, so "V" and "Host" are skipped as
    // unknown. The array form goes by position: v, host, login_port, then an optional world_port.
    const Case cases[] = {
        {R"({"v":1,"host":"203.0.113.7","login_port":9000,"world_port":9001})", hello(1, "203.0.113.7", 9000, 9001)},
        {R"({"v":1,"host":"h","login_port":9000})", hello(1, "h", 9000)},
        {R"({"v":1,"host":"h","login_port":9000,"world_port":null})", hello(1, "h", 9000)},
        {R"({"world_port":7,"login_port":6,"host":"h","v":2})", hello(2, "h", 6, 7)},
        // unknown keys, with nested values, anywhere among the fields
        {R"({"a":{"v":9,"b":[1,{"host":"x"}]},"v":1,"c":[[],{}],"host":"h","d":"s","login_port":9000,"e":null})",
         hello(1, "h", 9000)},
        {R"({"V":5,"v":1,"host":"h","login_port":9000,"Host":"x"})", hello(1, "h", 9000)},
        // the extremes of each type; the caller rejects port 0 and an empty host
        {R"({"v":4294967295,"host":"","login_port":0,"world_port":65535})", hello(4294967295, "", 0, 65535)},
        {R"({"v":0,"host":" h ","login_port":1})", hello(0, " h ", 1)},
        // keys and host are compared and kept after unescaping
        {R"({"\u0076":1,"ho\u0073t":"a\"b\\c\/\u00e9\n","login_port":9000})", hello(1, "a\"b\\c/\u00e9\n", 9000)},
        {" \t\r\n{\"v\":1,\"host\":\"h\",\"login_port\":9000}\n\r\t ", hello(1, "h", 9000)},
        {R"([1,"h",9000])", hello(1, "h", 9000)},
        {R"([1,"h",9000,null])", hello(1, "h", 9000)},
        {R"([1,"h",9000,9001])", hello(1, "h", 9000, 9001)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_client_hello(c.text);
        ASSERT_TRUE(parsed) << fmt::format("{:#}", parsed.error());
        EXPECT_EQ(*parsed, c.expected);
    }
}

// The texts set by the message definitions, checked whole with their position.
TEST(ParseClientHello, ReportsFieldErrorsWithFixedTexts) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // A missing field is noticed at the closing brace, so a 30-character object reports column 30,
    // and the first one absent in the order v, host, login_port is named. A duplicate is reported
    // at the closing quote of the repeated key, which is why the broken value after the second
    // "host" goes unnoticed. A null `world_port` still counts as seen, and escaped keys are
    // compared after unescaping.
    const Case cases[] = {
        {R"({})", "missing field `v` at line 1 column 2"},
        {R"({"host":"h","login_port":9000})", "missing field `v` at line 1 column 30"},
        {R"({"V":1,"host":"h","login_port":9000})", "missing field `v` at line 1 column 36"},
        {R"({"v":1,"login_port":9000})", "missing field `host` at line 1 column 25"},
        {R"({"host":"h","v":1,"world_port":1,"x":2})", "missing field `login_port` at line 1 column 39"},
        // a repeated key fails when met, before its value is read
        {R"({"v":1,"v":1,"host":"h","login_port":9000})", "duplicate field `v` at line 1 column 10"},
        {R"({"v":1,"host":"h","host":{"bad": value)", "duplicate field `host` at line 1 column 24"},
        {R"({"login_port":1,"v":1,"login_port":1})", "duplicate field `login_port` at line 1 column 34"},
        {R"({"world_port":null,"v":1,"world_port":5})", "duplicate field `world_port` at line 1 column 37"},
        {R"({"w\u006frld_port":1,"world_port":1})", "duplicate field `world_port` at line 1 column 33"},
        {R"([])", "invalid length 0, expected struct ClientHello with 4 elements at line 1 column 2"},
        {R"([1,"h"])", "invalid length 2, expected struct ClientHello with 4 elements at line 1 column 7"},
        {R"("x")", R"(invalid type: string "x", expected struct ClientHello at line 1 column 3)"},
        {R"(1)", "invalid type: integer `1`, expected struct ClientHello at line 1 column 2"},
        {R"(null)", "invalid type: null, expected struct ClientHello at line 1 column 1"},
        {R"(true)", "invalid type: boolean `true`, expected struct ClientHello at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_text(c.text), c.message);
    }
}

// The reader's own wording: the telling part and the position it stopped at.
TEST(ParseClientHello, ReportsReaderErrorsWithTheirPosition) {
    struct Case {
        std::string_view text;
        std::string_view fragment;
        std::string_view position;
    };
    // The column depends on the kind of value. A number is reported one past its last digit, a
    // string at its closing quote, and null, a list or a map at its first character: 9000.0 fills
    // columns 32 to 37 and reports 38, while "9000" with its quotes fills the same columns and
    // reports 37. Input that ends too soon reports one past its last character, so an empty text
    // gives column 1.
    const Case cases[] = {
        {R"({"v":1,"host":"h","login_port":70000})", "invalid value: integer `70000`, expected u16", "column 37"},
        {R"({"v":1,"host":"h","login_port":-1})", "invalid value: integer `-1`, expected u16", "column 34"},
        {R"({"v":-0,"host":"h","login_port":1})", "integer `-0`", "column 8"},
        {R"({"v":4294967296,"host":"h","login_port":1})", "invalid value: integer `4294967296`, expected u32",
         "column 16"},
        {R"({"v":18446744073709551616,"host":"h","login_port":1})", "invalid value", "column 26"},
        {R"({"v":1,"host":"h","login_port":"9000"})", R"(invalid type: string "9000", expected u16)", "column 37"},
        {R"({"v":1,"host":"h","login_port":9000.0})", "invalid type: floating point `9000.0`, expected u16",
         "column 38"},
        {R"({"v":1.5,"host":"h","login_port":1})", "invalid type: floating point `1.5`, expected u32", "column 9"},
        {R"({"v":1e3,"host":"h","login_port":1})", "invalid type: floating point `1e3`, expected u32", "column 9"},
        {R"({"v":1,"host":"h","login_port":null})", "invalid type: null, expected u16", "column 32"},
        {R"({"v":null,"host":"h","login_port":1})", "invalid type: null, expected u32", "column 6"},
        {R"({"v":1,"host":5,"login_port":1})", "invalid type: integer `5`, expected a string", "column 16"},
        {R"({"v":1,"host":"h","world_port":[1]})", "invalid type: sequence, expected u16", "column 32"},
        {R"({"v":{},"host":"h","login_port":1})", "invalid type: map, expected u32", "column 6"},
        {R"(["1"])", R"(invalid type: string "1", expected u32)", "column 4"},
        {R"([1,"h",9000,9001,5])", "trailing characters", "column 19"},
        {R"([1,"h",9000,9001,{}])", "trailing characters", "column 18"},
        {R"({"v":1,"host":"h","login_port":1} {"v":1})", "trailing characters", "column 35"},
        {R"([1,"h",1] x)", "trailing characters", "column 11"},
        {"", "EOF while parsing a value", "column 1"},
        {R"({"v":1,"host":"h")", "EOF while parsing an object", "column 18"},
        {R"({"v":1,"host":"h)", "EOF while parsing a string", "column 17"},
        {R"([1,)", "EOF while parsing a list", "column 4"},
        {R"({"v" 1})", "expected `:`", "column 6"},
        {R"({"v":1 "host":"h"})", "expected `,` or `}`", "column 8"},
        {R"({"v":})", "expected value", "column 6"},
        {R"({"v":1,})", "trailing comma", "column 8"},
        {R"({v:1})", "key must be a string", "column 2"},
        {R"({"v":1.})", "invalid number", "column 8"},
        {R"({"v":nul})", "expected ident", "column 6"},
        {R"({"v":1,"host":"a\qb"})", "invalid escape", "column 18"},
        {"{\"v\":1,\"host\":\"a\x01\"}", "control character", "column 17"},
        {"{\"v\":1,\"host\":\"\xff\",\"login_port\":1}", "invalid UTF-8", "column 16"},
        {"{\"x\":\"\xc0\xaf\",\"v\":1,\"host\":\"h\",\"login_port\":1}", "invalid UTF-8", "column 7"},
        {"{\"x\":\"\xed\xa0\x80\",\"v\":1,\"host\":\"h\",\"login_port\":1}", "invalid UTF-8", "column 7"},
        {"\xef\xbb\xbf{\"v\":1,\"host\":\"h\",\"login_port\":1}", "expected value", "column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string message = error_text(c.text);
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        // Matched at the end of the message, because a search for "column 1" anywhere would also
        // accept "column 16".
        EXPECT_TRUE(message.ends_with(fmt::format(" at line 1 {}", c.position))) << message;
    }
}

// Lines count line feeds; columns count characters, not bytes.
TEST(ParseClientHello, CountsLinesAndCharacterColumns) {
    struct Case {
        std::string_view text;
        std::string_view suffix;
    };
    // In the third text the two-byte é counts once, putting x at column 18 where bytes would give
    // 19. In the fourth, two three-byte characters put x at column 6 instead of 10. A carriage
    // return before the line feed does not start a line of its own.
    const Case cases[] = {
        {"{\n  \"v\": 1,\n  \"host\": \"h\"\n}", " at line 4 column 1"},
        {"{\r\n\"v\":1,\r\n\"host\":\"h\",\r\n  \"login_port\": \"x\"}", " at line 4 column 19"},
        {"{\"host\":\"\xc3\xa9\", \"v\":x}", " at line 1 column 18"},
        {"[1,\n\"\xe2\x82\xac\xe2\x82\xac\",x]", " at line 2 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(error_text(c.text).ends_with(c.suffix)) << error_text(c.text);
    }
}

TEST(ParseClientHello, LimitsNestingInsteadOfOverflowingTheStack) {
    // The brackets sit under an unknown key, so the limit must hold for values that are skipped as
    // well as for those that are kept.
    const std::string opening = R"({"x":)";
    const std::string deep = opening + std::string(1'000'000, '[');
    const std::string message = error_text(deep);
    EXPECT_NE(message, "(accepted)");
    // The opening text takes 5 columns, so column 69 is the 64th bracket, one more than the 63
    // accepted below. Reading stops there, with nearly all of the million brackets unread.
    EXPECT_TRUE(message.ends_with(" at line 1 column 69")) << message;  // the 64th level, counting the object

    const std::size_t levels = 63;  // with the object, exactly the limit
    const std::string nested =
        opening + std::string(levels, '[') + std::string(levels, ']') + R"(,"v":1,"host":"h","login_port":1})";
    EXPECT_TRUE(parse_client_hello(nested)) << error_text(nested);
}

TEST(ParseClientHello, KeepsLongValuesOutOfTheMessage) {
    // A wrong type error quotes the value it met, and the client chooses its length. The start of
    // the string must stay in the message, but not all 100,000 characters.
    const std::string text = R"({"v":")" + std::string(100'000, 'a') + R"("})";
    const std::string message = error_text(text);
    EXPECT_LT(message.size(), 200u) << message;
    EXPECT_NE(message.find(R"(invalid type: string "aaaa)"), std::string::npos) << message;
}

TEST(ServerHello, WritesTheRepliesExactly) {
    struct Case {
        std::string_view name;
        ServerHello reply;
        std::string_view json;
    };
    // A success carries the address and ports and no error; a failure carries only the error. An
    // IPv4-mapped address keeps its ::ffff: prefix and is not shortened to plain IPv4. The failure
    // text needs the R"j( delimiter because it contains a parenthesis followed by a quote, which
    // would end an ordinary raw string.
    const Case cases[] = {
        {"success", ServerHello::ok(IpAddress::v4({203, 0, 113, 7}), 9000, 9001),
         R"({"v":1,"ok":true,"ip":"203.0.113.7","login_port":9000,"world_port":9001})"},
        {"failure", ServerHello::failure("unsupported handshake version 2 (server speaks v1)"),
         R"j({"v":1,"ok":false,"error":"unsupported handshake version 2 (server speaks v1)"})j"},
        {"ipv6", ServerHello::ok(IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1, 65535),
         R"({"v":1,"ok":true,"ip":"2001:db8::1","login_port":1,"world_port":65535})"},
        {"ipv4-mapped", ServerHello::ok(IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}), 0, 0),
         R"({"v":1,"ok":true,"ip":"::ffff:192.0.2.7","login_port":0,"world_port":0})"},
        {"empty error", ServerHello::failure(""), R"({"v":1,"ok":false,"error":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.to_json(), c.json);
    }
}

TEST(ServerHello, EscapesStringsMinimally) {
    struct Case {
        std::string_view name;
        std::string_view error;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"quote and backslash", R"(a "b" \c)", R"(a \"b\" \\c)"},
        {"short escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"other control characters", std::string_view("\x00\x01\x1f\x0b", 4), R"(\u0000\u0001\u001f\u000b)"},
        {"left unchanged", "/ \x7f \xc3\xa9 h\xc3\xb4te \xf0\x9f\x98\x80",
         "/ \x7f \xc3\xa9 h\xc3\xb4te \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ServerHello::failure(std::string(c.error)).to_json(),
                  fmt::format(R"({{"v":1,"ok":false,"error":"{}"}})", c.escaped));
    }
}

TEST(ServerHello, WritesWhatTheReaderReadsBack) {
    // The reply's escaping must be JSON a client can read: feed it back as a host.
    const std::string tricky = "a\"b\\c\x01\x1f\n/\xc3\xa9";
    const std::string reply = ServerHello::failure(tricky).to_json();
    // Skips the 8 characters of the key and its colon and keeps the rest of the reply, including
    // its closing brace. That brace then closes the request built below, which is why the request
    // adds none of its own.
    const std::string error_value = reply.substr(reply.find(R"("error":)") + 8);
    const std::string request = R"({"v":1,"login_port":1,"host":)" + error_value;
    auto parsed = parse_client_hello(request);
    ASSERT_TRUE(parsed) << error_text(request);
    EXPECT_EQ(parsed->host, tricky);
}

}  // namespace
}  // namespace wsbridge
