/*
 * Checks how a client's JSON handshake is read and then turned into a route. A text goes either
 * whole through parse_client_hello or piece by piece through ClientHelloReader, with feed for the
 * pieces and finish once the text has ended. Both ways must give the same fields or the same
 * error, down to the line and column, so the helpers reduce a reading to one string that can be
 * compared. The routing test starts from ready-made ClientHello values, so it does not depend on
 * the parser. Tables hold the cases, and each test builds its own readers.
 */
#include "wire/handshake.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wsbridge {
namespace {

// Leaving out the last argument means no world port was announced, which differs from announcing
// port 0. The tables use this for a missing key and for an explicit null alike.
ClientHello hello(std::uint32_t v, std::string host, std::uint16_t login_port,
                  std::optional<std::uint16_t> world_port = std::nullopt) {
    return ClientHello{v, std::move(host), login_port, world_port};
}

// Gives an accepted text a marker of its own, so a case that should fail but is accepted shows up
// as "(accepted)" in the failure output instead of reading an error that is not there.
std::string error_text(std::string_view text) {
    auto parsed = parse_client_hello(text);
    if (parsed) return "(accepted)";
    return fmt::format("{:#}", parsed.error());
}

// Compares whole structs, so a case also pins the fields it does not mention, such as an absent
// world_port.
TEST(ParseClientHello, AcceptsTheObjectAndArrayForms) {
    struct Case {
        std::string_view text;
        ClientHello expected;
    };
    // In the object form the order of keys is free and names match by exact case, so "V" and
    // "Host" count as unknown keys. In the array form the position decides: v, host, login_port,
    // then an optional world_port. A null world_port equals a missing one in both forms.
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
        // Stops the test before the dereference below, since a refused text has no value to
        // compare.
        ASSERT_TRUE(parsed) << fmt::format("{:#}", parsed.error());
        EXPECT_EQ(*parsed, c.expected);
    }
}

// The texts set by the message definitions, checked whole with their position.
TEST(ParseClientHello, ReportsFieldErrorsWithFixedTexts) {
    // Here the message is the entire text, so any change of wording or column breaks the case.
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Columns count from 1. A missing field is reported at the closing bracket: in
    // {"host":"h","login_port":9000} the brace is the 30th character. A repeated key is reported
    // at its closing quote: in {"v":1,"v":1 the second "v" fills columns 8 to 10. That is why the
    // case with the broken value after the second "host" still reports the duplicate. A bare 1
    // reports column 2, since a number ends only at what follows it, while null reports its first
    // letter.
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

// Wrong types, values out of range and trailing text: the telling part and the
// position reading stopped at.
TEST(ParseClientHello, ReportsReaderErrorsWithTheirPosition) {
    // The fragment may stand anywhere in the message, but the position must close it.
    struct Case {
        std::string_view text;
        std::string_view fragment;
        std::string_view position;
    };
    // The column depends on the kind of value. In {"v":1,"host":"h","login_port":70000} the digits
    // fill columns 32 to 36 and the error is at 37, just after them. A string is reported at its
    // closing quote, and null, a list or an object at its first character. The type is judged by
    // how the number is written, not by its value: 1e3 and 9000.0 are floating point, and -0 is
    // refused for an unsigned field.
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string message = error_text(c.text);
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        // The text before the column is part of the match, so "column 9" cannot pass for "column
        // 19".
        EXPECT_TRUE(message.ends_with(fmt::format(" at line 1 {}", c.position))) << message;
    }
}

// A million open brackets would exhaust the stack of a parser that recursed without a limit, so
// this input has to end in an ordinary error.
TEST(ParseClientHello, LimitsNestingInsteadOfOverflowingTheStack) {
    const std::string opening = R"({"x":)";
    // The object is level 1 and the brackets start at column 6. The 63rd bracket, at column 68,
    // opens level 64, and the next one, at column 69, is the first to be refused.
    const std::string deep = opening + std::string(1'000'000, '[');
    // It stops at the 64th level, counting the object.
    EXPECT_EQ(error_text(deep), "nesting deeper than 64 levels at line 1 column 69");

    const std::size_t levels = 63;  // with the object, exactly the limit
    // The required fields come after the nested value, so acceptance also shows that the reader
    // returns to the outer object once all 63 lists are closed.
    const std::string nested =
        opening + std::string(levels, '[') + std::string(levels, ']') + R"(,"v":1,"host":"h","login_port":1})";
    EXPECT_TRUE(parse_client_hello(nested)) << error_text(nested);
}

// The message quotes the offending string, and that string comes from the client. The limit of 200
// characters against a value of 100,000 shows that the quote is cut, while the fragment shows that
// its beginning is still there.
TEST(ParseClientHello, KeepsLongValuesOutOfTheMessage) {
    const std::string text = R"({"v":")" + std::string(100'000, 'a') + R"("})";
    const std::string message = error_text(text);
    EXPECT_LT(message.size(), 200u) << message;
    EXPECT_NE(message.find(R"(invalid type: string "aaaa)"), std::string::npos) << message;
}

// What a reading comes to: the ClientHello's fields, or the exact error text.
std::string outcome(const Result<ClientHello>& hello) {
    // This wording has to match the error strings that read_in_pieces builds from alternate(),
    // because the two are compared as plain text.
    if (!hello) return "error: " + fmt::format("{:#}", hello.error());
    // An absent world port gets a word of its own, so it cannot be mistaken for an announced 0:
    // version 1, host h and port 9000 alone give "1|h|9000|absent".
    return fmt::format("{}|{}|{}|{}", hello->v, hello->host, hello->login_port,
                       hello->world_port ? std::to_string(*hello->world_port) : "absent");
}

// Feeds `text` cut at `cuts` (ascending offsets), stopping at the first error.
std::string read_in_pieces(std::string_view text, const std::vector<std::size_t>& cuts) {
    ClientHelloReader reader;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // The cuts must ascend and stay within the text: a smaller cut would wrap the unsigned
        // length, and substr throws when it starts past the end. A cut at 0 is allowed and feeds
        // an empty piece first.
        if (auto fed = reader.feed(text.substr(from, cut - from)); !fed) return "error: " + fed.error().alternate();
        from = cut;
    }
    // The rest after the last cut may be empty too, when that cut equals the size of the text.
    // Errors that only the end of the text reveals come from finish below.
    if (auto fed = reader.feed(text.substr(from)); !fed) return "error: " + fed.error().alternate();
    return outcome(reader.finish());
}

// Long enough that the parser, fed the whole text, takes its shortcuts for
// escapes, literals and numbers, which a piece boundary nearby rules out.
const std::string FILLER = R"(,"pad":"....................................")";

// The reader meets the message in pieces cut anywhere; each way of cutting must
// read exactly like the whole text, the error's wording and position included.
TEST(ClientHelloReader, ReadsEveryCutLikeTheWholeText) {
    // With the single byte decoded from the \n placed before it, the run brings the unescaped
    // string to 4096 bytes, so the escapes and multi-byte characters after it fall right around
    // that point.
    const std::string long_run(4095, 'a');  // ends next to where the parser's unescape buffer is refilled
    const std::string cases[] = {
        // accepted, both forms, with nested unknown fields, escapes, UTF-8 and whitespace
        R"({"v":1,"host":"203.0.113.7","login_port":9000,"world_port":9001})",
        R"({"v":1,"host":"h","login_port":9000,"world_port":null})",
        R"({"a":{"v":9,"b":[1,{"host":"x"}]},"v":1,"c":[[],{}],"host":"h","d":"s","login_port":9000,"e":null})",
        R"({"\u0076":1,"ho\u0073t":"a\"b\\c\/\u00e9\n\ud83d\ude00","login_port":9000})",
        "{\"host\":\"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"v\":1,\"login_port\":1,\"x\":-0.5e+3}",
        " \t\r\n{\"v\":1,\"host\":\"h\",\"login_port\":9000}\n\r\t ",
        R"([1,"h",9000])",
        R"([1,"h",9000,null])",
        R"([1,"h",9000,9001])",
        // the grammar's own errors, one of each wording
        "",
        "  ",
        R"({"v":1,"host":"h")",
        R"({"v":1,"host":"h)",
        R"([1,)",
        R"({"v" 1})",
        R"({"v":1 "host":"h"})",
        R"([1 2])",
        R"({"v":})",
        "\xef\xbb\xbf{\"v\":1,\"host\":\"h\",\"login_port\":1}",
        R"({"v":1,})",
        R"([1,])",
        R"({v:1})",
        R"({"v":1.})",
        R"({"v":nul})",
        R"({"x":1e999999999999})",
        R"({"v":1,"host":"a\qb"})",
        R"({"x":"\u12G4"})",
        R"({"x":"\ud800"})",
        "{\"v\":1,\"host\":\"a\x01\"}",
        "{\"v\":1,\"host\":\"\xff\",\"login_port\":1}",
        "{\"x\":\"\xc0\xaf\",\"v\":1,\"host\":\"h\",\"login_port\":1}",
        "{\"x\":\"\xed\xa0\x80\",\"v\":1,\"host\":\"h\",\"login_port\":1}",
        "{\"x\":\"\xe2\x82\",\"v\":1}",
        "{\"x\":\"\xe2\x82",
        "{\n  \"v\": 1,\n  \"host\": \"h\"\n}",
        "[1,\n\"\xe2\x82\xac\xe2\x82\xac\",x]",
        // the handler's errors
        R"({"v":1,"v":1,"host":"h","login_port":9000})",
        R"({"v":1,"host":"h","login_port":70000})",
        R"({"v":-0,"host":"h","login_port":1})",
        R"({"v":18446744073709551616,"host":"h","login_port":1})",
        R"({"v":1,"host":"h","login_port":"9000"})",
        R"({"v":1e3,"host":"h","login_port":1})",
        R"({"v":true,"host":"h","login_port":1})",
        R"({"v":null,"host":"h","login_port":1})",
        R"({"v":{},"host":"h","login_port":1})",
        R"({"host":"h","login_port":1})",
        R"([1,"h"])",
        R"("x")",
        R"(null)",
        // trailing characters: after the value, and as a fifth element of each kind
        R"({"v":1,"host":"h","login_port":1} {"v":1})",
        R"([1,"h",1] x)",
        R"([1,"h",9000,9001,5])",
        R"([1,"h",9000,9001,-12.5e3])",
        R"([1,"h",9000,9001,{}])",
        R"([1,"h",9000,9001,true])",
        R"([1,"h",9000,9001,"abc"])",
        R"([1,"h",9000,9001,"ab\ncd"])",
        R"([1,"h",9000,9001,"\u0041bc"])",
        R"([1,"h",9000,9001,"ab)",
        R"([1,"h",9000,9001,1.)",
        // with text after them, escapes, literals and numbers are read in one go
        R"({"x":"\u12G4")" + FILLER + "}",
        R"({"x":"\uG1234")" + FILLER + "}",
        R"({"x":"\udc00")" + FILLER + "}",
        R"({"x":"\ud800x")" + FILLER + "}",
        R"({"x":"\ud800\u0041")" + FILLER + "}",
        R"({"x":"\ud800\uZZ00")" + FILLER + "}",
        R"({"x":"\ud800\x")" + FILLER + "}",
        R"({"x":nulL)" + FILLER + "}",
        R"({"x":fals)" + FILLER + "}",
        R"({"v":true)" + FILLER + "}",
        R"({"x":1.00000000000000000e-2147483632)" + FILLER + "}",
        R"({"x":9.9999999999999999e-2147483633)" + FILLER + "}",
        R"({"x":9.9999999999999999e-2147483633})",
        R"({"x":0.1234567890123456789e-2147483640)" + FILLER + "}",
        // strings longer than the parser's unescape buffer
        R"({"x":"\n)" + long_run + R"(\u12G4"})",
        R"({"x":"\n)" + long_run + "\xe2\x82\xac\xe2\x82\xac\xe2\x28\xa1\"}",
        R"({"x":"\n)" + long_run + R"(\u00e9\ud83d\ude00)" + long_run + R"(","v":1,"host":"h","login_port":1})",
        R"([1,"h",1,2,"\n)" + long_run + R"(\u00e9"])",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        // The whole reading is the yardstick here, so this test proves agreement and not
        // correctness. The expected texts themselves are pinned by the tests that spell them out.
        const std::string whole = outcome(parse_client_hello(text));
        const std::size_t step = text.size() > 1000 ? 13 : 1;  // keeps the long cases quick
        // Both ends are included, so an empty first piece is tried for each text and an empty last
        // piece wherever the step lands on the size. With a step of 13 the cuts are 0, 13, 26 and
        // so on.
        for (std::size_t cut = 0; cut <= text.size(); cut += step) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(read_in_pieces(text, {cut}), whole);
        }
        std::vector<std::size_t> every_byte;
        // Cuts from 1 to size - 1 make pieces of one byte each: a text of 5 bytes gets the cuts 1,
        // 2, 3, 4. An empty text gets no cuts and is fed as one empty piece. This runs at full
        // detail for the long texts as well, whatever the step above.
        for (std::size_t cut = 1; cut < text.size(); ++cut) every_byte.push_back(cut);
        EXPECT_EQ(read_in_pieces(text, every_byte), whole);
    }
}

// A few of the cases above with their whole-text readings spelled out, so that
// the comparison cannot pass by both sides going wrong together.
TEST(ClientHelloReader, KeepsTheWholeTextPositions) {
    struct Case {
        std::string text;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"x":"\u12G4")" + FILLER + "}", "invalid escape at line 1 column 10"},
        {R"({"x":"\u12G4"})", "invalid escape at line 1 column 11"},
        {R"({"x":"\udc00")" + FILLER + "}", "lone surrogate in hex escape at line 1 column 8"},
        {R"({"x":nulL)" + FILLER + "}", "expected ident at line 1 column 6"},
        {R"({"v":true,"host":"h","login_port":1})", "invalid type: boolean `true`, expected u32 at line 1 column 6"},
        {R"([1,"h",9000,9001,"ab\ncd"])", "trailing characters at line 1 column 21"},
        {R"([1,"h",9000,9001,"ab)", "trailing characters at line 1 column 21"},
        // read whole, all sixteen fraction digits count, which puts the exponent past its limit
        {R"({"x":9.9999999999999999e-2147483633)" + FILLER + "}", "number out of range at line 1 column 36"},
        {R"({"x":9.9999999999999999e-2147483633})", "missing field `v` at line 1 column 36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(read_in_pieces(c.text, {cut}), fmt::format("error: {}", c.message));
        }
    }
}

// The long string belongs to an unknown key, so nothing of it is needed for the result. The
// required login_port comes after it, which proves that the reader went through the string and did
// not stop early.
TEST(ClientHelloReader, ReadsAMegabyteUnknownFieldWithoutHoldingIt) {
    const std::string head = R"({"v":1,"host":"h","skip":")";
    const std::string tail = R"(","nested":[{"a":"\u00e9"}],"login_port":9000})";
    const std::string body(1 << 20, 'x');
    const std::string text = head + body + tail;

    ClientHelloReader reader;
    std::size_t most_buffered = 0;
    // Pieces of 4096 bytes make over 256 feeds. The last one is shorter, as substr clamps the
    // length to what is left.
    for (std::size_t from = 0; from < text.size(); from += 4096) {
        ASSERT_TRUE(reader.feed(std::string_view(text).substr(from, 4096)));
        // Measured after every feed, because a peak in the middle of the message would not show at
        // the end.
        most_buffered = std::max(most_buffered, reader.buffered_bytes());
    }
    auto hello = reader.finish();
    ASSERT_TRUE(hello) << hello.error().alternate();
    EXPECT_EQ(*hello, ClientHello({1, "h", 9000, std::nullopt}));
    EXPECT_LT(most_buffered, 16u * 1024) << "the reader keeps the message instead of its look-ahead";

    // One piece of a megabyte is taken in a chunk at a time as well.
    ClientHelloReader whole;
    ASSERT_TRUE(whole.feed(text));
    EXPECT_LT(whole.buffered_bytes(), 16u * 1024);
    EXPECT_TRUE(whole.finish());
}

TEST(ClientHelloReader, ReportsAnErrorBeforeTheMessageEnds) {
    ClientHelloReader reader;
    // The colon is already missing in these 7 bytes, yet this feed succeeds: the reader may hold
    // back bytes until more text follows. An error can therefore surface in a later feed than the
    // one that brought it.
    ASSERT_TRUE(reader.feed(R"({"v" 1,)"));
    // The spaces add nothing to the message but give the reader enough text to go on. The error
    // comes from feed itself, without finish, and keeps the position of the 1 at column 6 where
    // the colon was expected.
    auto fed = reader.feed(std::string(100, ' '));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().alternate(), "expected `:` at line 1 column 6");
}

// Escapes are decoded into the host, a surrogate pair into one character.
TEST(ParseClientHello, DecodesEscapesIntoTheHost) {
    struct Case {
        std::string_view text;
        std::string_view host;
    };
    // The pair d83d de00 stands for U+1F600, which is f0 9f 98 80 in UTF-8. The first expected
    // host is split before the A because a C++ hex escape takes every hex digit after it, so \xa9A
    // would be read as one escape. The NUL host gives its length, since a view made from a plain
    // literal would end at the zero byte and be empty.
    const Case cases[] = {
        {R"({"v":1,"host":"\ud83d\ude00\u00e9\u0041\t\b\f\r","login_port":1})",
         "\xf0\x9f\x98\x80\xc3\xa9"
         "A\t\b\f\r"},
        {R"([1,"\uD83D\uDE00-\u20AC",1])", "\xf0\x9f\x98\x80-\xe2\x82\xac"},
        {R"({"v":1,"host":"\u0000","login_port":1})", std::string_view("\0", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_client_hello(c.text);
        ASSERT_TRUE(parsed) << fmt::format("{:#}", parsed.error());
        EXPECT_EQ(parsed->host, c.host);
    }
}

// Where the reader's own rules put an error that the tables above leave
// open; every cut must read the same.
TEST(ClientHelloReader, PlacesErrorsByItsOwnRules) {
    struct Case {
        std::string text;
        std::string_view message;
    };
    // An exponent too large by itself fails at the digit that passes the limit: in
    // {"v":1e2147483648} that is the last digit, column 17. With 18446744073709551616e2147483647
    // the exponent alone still fits, and the error comes only after the number, at column 37. A
    // broken UTF-8 sequence is placed at its first byte, not at the quote that cuts it short. In
    // 01 the 0 is already a complete number, so the 1 is refused as a missing separator.
    const Case cases[] = {
        // a low surrogate alone, or after a high one that wants it, at its u
        {R"({"x":"\udc00"})", "lone surrogate in hex escape at line 1 column 8"},
        {R"({"x":"\ud800\u0041"})", "lone surrogate in hex escape at line 1 column 14"},
        {R"({"x":"\ud800\ud800"})", "lone surrogate in hex escape at line 1 column 14"},
        {R"({"x":"\ud800\x"})", "invalid escape at line 1 column 14"},
        {R"({"x":"\u12)", "EOF while parsing a string at line 1 column 11"},
        {R"({"x":"\)", "EOF while parsing a string at line 1 column 8"},
        {"{\"x\":\"\xe2\x82", "EOF while parsing a string at line 1 column 8"},
        {"{\"x\":\"\xe2\x82\"}", "invalid UTF-8 in string at line 1 column 7"},
        {"{\"x\":\"\x80\"}", "invalid UTF-8 in string at line 1 column 7"},
        // a literal cut short by the end; numbers left unfinished
        {R"({"v":tr)", "EOF while parsing an object at line 1 column 8"},
        {R"({"v":trUe})", "expected ident at line 1 column 6"},
        {R"([1,-)", "EOF while parsing a list at line 1 column 5"},
        {R"(-)", "EOF while parsing a value at line 1 column 2"},
        {R"({"v":-x})", "invalid number at line 1 column 7"},
        {R"({"v":1e+})", "invalid number at line 1 column 9"},
        {R"({"v":01})", "expected `,` or `}` at line 1 column 7"},
        {R"({"v":1x})", "expected `,` or `}` at line 1 column 7"},
        {R"({"v":1e2147483648})", "number out of range at line 1 column 17"},
        {R"({"v":18446744073709551616e2147483647})", "number out of range at line 1 column 37"},
        // an element past the fourth: a string at its first backslash, a literal at its first letter
        {R"([1,"h",9000,9001,"\u0041bc"])", "trailing characters at line 1 column 19"},
        {R"([1,"h",9000,9001,""])", "trailing characters at line 1 column 19"},
        {R"([1,"h",9000,9001,null])", "trailing characters at line 1 column 18"},
        // mismatched brackets, and the value after the last one
        {R"([1,"h",1})", "expected `,` or `]` at line 1 column 9"},
        {R"({"v":1])", "expected `,` or `}` at line 1 column 7"},
        {R"([1,"h",1]])", "trailing characters at line 1 column 10"},
        {R"([,1])", "expected value at line 1 column 2"},
        {R"({,})", "key must be a string at line 1 column 2"},
        {R"({"v"})", "expected `:` at line 1 column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string expected = fmt::format("error: {}", c.message);
        // The expected text is the written one and not a whole reading, so every cut is checked
        // against fixed words and columns.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(read_in_pieces(c.text, {cut}), expected);
        }
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut < c.text.size(); ++cut) every_byte.push_back(cut);
        EXPECT_EQ(read_in_pieces(c.text, every_byte), expected);
    }
}

// A number is accepted exactly when Boost.JSON's parse accepts it, near the
// limits of its exponent too: with the number early in the text and late in
// it, where fewer bytes follow it.
TEST(ClientHelloReader, AcceptsTheNumbersBoostJsonAccepts) {
    // Many values stand one step apart around a limit: exponents at the ends of the signed 32-bit
    // range, and digits at the ends of the signed and unsigned 64-bit ranges. Digits before or
    // after the point can shift the effective exponent, so a number may cross the limit although
    // its written exponent fits.
    const std::string_view numbers[] = {
        "0",
        "-0",
        "1.5",
        "-0.0e-0",
        "1E+2",
        "1e2147483647",
        "1e2147483648",
        "1e-2147483648",
        "10e2147483647",
        "0.1e2147483647",
        "18446744073709551615e2147483647",
        "18446744073709551616e2147483647",
        "18446744073709551616e2147483646",
        "-9223372036854775808e2147483647",
        "-9223372036854775809e2147483647",
        "111111111111111111111111111111e2147483618",
        "111111111111111111111111111111e2147483617",
        "9.9999999999999999e-2147483633",
        "9.999999999999999e-2147483632",
        "9.999999999999999e-2147483633",
        "1.00000000000000000e-2147483632",
        "0.1234567890123456789e-2147483640",
        "0.1234567890123456e-2147483632",
        "0.1234567890123456e-2147483633",
        "1234567890123456.7e-2147483647",
        "123456789012345.6789e-2147483645",
        "123456789012345.6789e-2147483644",
        "12.3456789012345678e-2147483632",
        "12.3456789012345678e-2147483631",
        "1.2345678901234567890123e-2147483630",
        "1.2345678901234567890123e-2147483631",
    };
    const std::string fields = R"("v":1,"host":"h","login_port":1)";
    for (std::string_view number : numbers) {
        // Doubled braces are how fmt writes a literal brace. For 1.5 the texts are {"x":1.5,
        // followed by the fields, and the fields followed by "x":1.5}, where only the closing
        // brace comes after the number.
        for (const std::string& text :
             {fmt::format(R"({{"x":{},{}}})", number, fields), fmt::format(R"({{{},"x":{}}})", fields, number)}) {
            SCOPED_TRACE(text);
            // With an error code, parse reports a refusal through ec instead of throwing.
            boost::json::error_code ec;
            boost::json::parse(text, ec);
            // The rest of the text is a valid handshake and x is an unknown key, so the number
            // alone decides whether either side refuses it.
            EXPECT_EQ(parse_client_hello(text).has_value(), !ec) << error_text(text);
        }
    }
}

TEST(RouteRequest, AppliesTheAcceptanceRulesInOrder) {
    // The route, or the exact error text and the class of the rule it broke.
    struct Refused {
        std::string_view text;
        HandshakeResult rule;
    };
    struct Case {
        std::string_view name;
        ClientHello hello;
        std::int32_t offset;
        std::variant<RouteRequest, Refused> expected;
    };
    // Without an announced world port, it is login_port + offset and must lie in 1 to 65535, so
    // 65535 + 1 and 1 - 1 are refused. An announced port is taken as it is, even 0, and is only
    // refused when it equals the login port. A derived port may equal it, as offset 0 shows. The
    // sum 1 + 2147483647 is expected to wrap to -2147483648, which plain signed addition in C++
    // does not guarantee.
    const Case cases[] = {
        {"offset +1", hello(1, "h", 9000), 1, RouteRequest{"h", 9000, 9001}},
        {"offset -1", hello(1, "h", 9000), -1, RouteRequest{"h", 9000, 8999}},
        {"offset 0 derives the login port", hello(1, "h", 9000), 0, RouteRequest{"h", 9000, 9000}},
        {"derived past 65535", hello(1, "h", 65535), 1,
         Refused{"derived world_port 65536 from login_port 65535 + offset 1 is out of range",
                 HandshakeResult::world_port_range}},
        {"derived 0", hello(1, "h", 1), -1,
         Refused{"derived world_port 0 from login_port 1 + offset -1 is out of range",
                 HandshakeResult::world_port_range}},
        {"the sum wraps as a signed 32-bit value", hello(1, "h", 1), std::numeric_limits<std::int32_t>::max(),
         Refused{"derived world_port -2147483648 from login_port 1 + offset 2147483647 is out of range",
                 HandshakeResult::world_port_range}},
        {"announced equal to login", hello(1, "h", 9000, 9000), 1,
         Refused{"handshake login_port and world_port must differ (got 9000 for both)", HandshakeResult::ports}},
        {"announced 0", hello(1, "h", 9000, 0), 1, RouteRequest{"h", 9000, 0}},
        {"announced wins over the offset", hello(1, "h", 65535, 1), 1, RouteRequest{"h", 65535, 1}},
        // each case also breaks every rule after it: only the first check that fails is named
        {"version first", hello(2, "", 0), 1,
         Refused{"unsupported handshake version 2 (server speaks v1)", HandshakeResult::version}},
        {"host second", hello(1, "", 0), 1, Refused{"handshake host is empty", HandshakeResult::host}},
        {"login port third", hello(1, "h", 0), 1,
         Refused{"handshake login_port must be non-zero", HandshakeResult::ports}},
        {"host of spaces kept unchanged", hello(1, "   ", 9000), 1, RouteRequest{"   ", 9000, 9001}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto route = route_request(c.hello, c.offset);
        // get_if gives null when the case holds a Refused, and that selects the branch for
        // expected errors.
        if (const auto* expected = std::get_if<RouteRequest>(&c.expected)) {
            ASSERT_TRUE(route) << fmt::format("{:#}", route.error().error);
            EXPECT_EQ(*route, *expected);
        } else {
            const auto& refused = std::get<Refused>(c.expected);
            ASSERT_FALSE(route);
            EXPECT_EQ(fmt::format("{:#}", route.error().error), refused.text);
            // The class is checked besides the text because two different rules, a zero login port
            // and equal ports, share the class ports. Comparing names makes a mismatch readable in
            // the output.
            EXPECT_EQ(result_name(route.error().result), result_name(refused.rule));
        }
    }
}

}  // namespace
}  // namespace wsbridge
