#include "wire/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wsbridge {
namespace {

std::string error_text(std::string_view text) {
    auto parsed = parse_client_hello(text);
    if (parsed) return "(accepted)";
    return fmt::format("{:#}", parsed.error());
}

// The same text fed a byte at a time: the wording is worked out as the bytes
// pass, never by looking back into the text.
std::string error_text_byte_by_byte(std::string_view text) {
    ClientHelloReader reader;
    for (char c : text)
        if (auto fed = reader.feed(std::string_view(&c, 1)); !fed) return fmt::format("{:#}", fed.error());
    auto parsed = reader.finish();
    if (parsed) return "(accepted)";
    return fmt::format("{:#}", parsed.error());
}

// Read through parse_client_hello, from the text a client sends: which wording
// applies depends on where the parser stops and what it is inside there.
TEST(JsonErrorText, NamesWhatWasExpectedAndWhere) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {R"({"v":1,"host":"h")", "EOF while parsing an object at line 1 column 18"},
        {R"({"v":1,"host":"h)", "EOF while parsing a string at line 1 column 17"},
        {R"([1,)", "EOF while parsing a list at line 1 column 4"},
        {R"({"v" 1})", "expected `:` at line 1 column 6"},
        {R"({"v":1 "host":"h"})", "expected `,` or `}` at line 1 column 8"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
        {R"({"v":})", "expected value at line 1 column 6"},
        {"\xef\xbb\xbf{\"v\":1,\"host\":\"h\",\"login_port\":1}", "expected value at line 1 column 1"},  // a BOM
        {R"({"v":1,})", "trailing comma at line 1 column 8"},
        {R"([1,])", "trailing comma at line 1 column 4"},
        {R"({v:1})", "key must be a string at line 1 column 2"},
        {R"({"v":1.})", "invalid number at line 1 column 8"},
        {R"({"v":nul})", "expected ident at line 1 column 6"},
        {R"({"x":1e999999999999})", "number out of range at line 1 column 17"},
        {R"({"v":1,"host":"a\qb"})", "invalid escape at line 1 column 18"},
        {R"({"x":"\u12G4"})", "invalid escape at line 1 column 11"},
        {R"({"x":"\ud800"})", "lone surrogate in hex escape at line 1 column 13"},
        {"{\"v\":1,\"host\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
        {"{\"v\":1,\"host\":\"\xff\",\"login_port\":1}", "invalid UTF-8 in string at line 1 column 16"},
        {"{\"x\":\"\xc0\xaf\",\"v\":1,\"host\":\"h\",\"login_port\":1}",  // overlong encoding
         "invalid UTF-8 in string at line 1 column 7"},
        {"{\"x\":\"\xed\xa0\x80\",\"v\":1,\"host\":\"h\",\"login_port\":1}",  // an encoded surrogate
         "invalid UTF-8 in string at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_text(c.text), c.message);
        EXPECT_EQ(error_text_byte_by_byte(c.text), c.message);
    }
}

// Lines count line feeds; columns count characters, not bytes.
TEST(JsonErrorText, CountsLinesAndCharacterColumns) {
    struct Case {
        std::string_view text;
        std::string_view suffix;
    };
    const Case cases[] = {
        {"{\n  \"v\": 1,\n  \"host\": \"h\"\n}", " at line 4 column 1"},
        {"{\r\n\"v\":1,\r\n\"host\":\"h\",\r\n  \"login_port\": \"x\"}", " at line 4 column 19"},
        {"{\"host\":\"\xc3\xa9\", \"v\":x}", " at line 1 column 18"},
        {"[1,\n\"\xe2\x82\xac\xe2\x82\xac\",x]", " at line 2 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(error_text(c.text).ends_with(c.suffix)) << error_text(c.text);
        EXPECT_EQ(error_text_byte_by_byte(c.text), error_text(c.text));
    }
}

}  // namespace
}  // namespace wsbridge
