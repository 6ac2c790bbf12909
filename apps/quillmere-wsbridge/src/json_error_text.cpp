#include "json_error_text.hpp"

#include <boost/json/error.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace wsbridge {

namespace {

namespace json = boost::json;

enum class StringState : std::uint8_t { outside, inside, after_backslash };

// Whether `offset` lies inside a string. The text before it was accepted by
// the parser, so tracking quotes and backslashes is enough.
StringState string_state(std::string_view text, std::size_t offset) {
    StringState state = StringState::outside;
    for (char c : text.substr(0, offset)) {
        switch (state) {
            case StringState::outside:
                if (c == '"') state = StringState::inside;
                break;
            case StringState::inside:
                if (c == '"')
                    state = StringState::outside;
                else if (c == '\\')
                    state = StringState::after_backslash;
                break;
            case StringState::after_backslash:
                state = StringState::inside;
                break;
        }
    }
    return state;
}

bool is_json_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
}

// The last character before `offset` that is not whitespace, or 0 at the start.
char previous_significant(std::string_view text, std::size_t offset) {
    while (offset > 0 && is_json_whitespace(text[offset - 1])) --offset;
    return offset > 0 ? text[offset - 1] : 0;
}

// When the error interrupts a number or a literal (true, false, null), says
// which; a complete token right before the error is not the culprit.
std::optional<std::string_view> unfinished_token(std::string_view text, std::size_t offset) {
    if (offset == 0 || !is_token_char(text[offset - 1])) return std::nullopt;
    std::size_t start = offset - 1;
    while (start > 0 && is_token_char(text[start - 1])) --start;
    const std::string_view token = text.substr(start, offset - start);
    const char first = token.front();
    if (first == '-' || (first >= '0' && first <= '9')) {
        const char last = token.back();
        if (last >= '0' && last <= '9') return std::nullopt;
        return "invalid number";
    }
    if (token == "true" || token == "false" || token == "null") return std::nullopt;
    return "expected ident";
}

std::string describe_string_error(StringState state, char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (state == StringState::after_backslash) return "invalid escape";
    if (byte < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (byte >= 0x80) return "invalid UTF-8 in string";
    return "lone surrogate in hex escape";  // a high surrogate not followed by a low one
}

std::string describe_syntax_error(std::string_view text, std::size_t offset, ParserPlace place) {
    if (offset >= text.size()) return "EOF while parsing a value";
    const char c = text[offset];
    if (const StringState state = string_state(text, offset); state != StringState::outside)
        return describe_string_error(state, c);

    const char previous = previous_significant(text, offset);
    if (previous == 0 || previous == ':' || previous == '[' || (previous == ',' && place.inside_array)) {
        if (previous == ',' && c == ']') return "trailing comma";
        return c == 't' || c == 'f' || c == 'n' ? "expected ident" : "expected value";
    }
    if (previous == '{' || previous == ',')
        return previous == ',' && c == '}' ? "trailing comma" : "key must be a string";
    if (auto token = unfinished_token(text, offset)) return std::string(*token);
    if (place.after_key) return "expected `:`";
    return place.inside_array ? "expected `,` or `]`" : "expected `,` or `}`";
}

std::string describe_end_of_input(std::string_view text, ParserPlace place) {
    if (string_state(text, text.size()) != StringState::outside) return "EOF while parsing a string";
    if (place.inside_object) return "EOF while parsing an object";
    if (place.inside_array) return "EOF while parsing a list";
    return "EOF while parsing a value";
}

}  // namespace

std::string describe_parser_error(boost::system::error_code ec, std::string_view text, std::size_t offset,
                                  ParserPlace place, std::size_t max_depth) {
    if (ec == json::error::incomplete) return describe_end_of_input(text, place);
    if (ec == json::error::syntax) return describe_syntax_error(text, offset, place);
    if (ec == json::error::too_deep) return fmt::format("nesting deeper than {} levels", max_depth);
    if (ec == json::error::expected_hex_digit) return "invalid escape";
    if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate ||
        ec == json::error::expected_utf16_escape)
        return "lone surrogate in hex escape";
    if (ec == json::error::exponent_overflow) return "number out of range";
    return ec.message();
}

std::string position_suffix(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (char c : text.substr(0, offset)) {
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

}  // namespace wsbridge
