/*
 * Turns a JSON parser's error code into a phrase naming what was expected, from a running summary
 * of the text before the error. TextCursor::advance has to see every byte up to the stop once and
 * in order, but not the byte at the stop, which is passed separately as `next`.
 * describe_parser_error then chooses the wording from the code, the cursor and the innermost
 * container, and position_suffix takes the place from the cursor.
 */
#include "wire/json_error_text.hpp"

#include <boost/json/error.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace wsbridge {

namespace {

namespace json = boost::json;

bool is_json_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
}

// Bytes 0x80 to 0xBF continue a UTF-8 character and take no column of their own: é (0xC3 0xA9)
// moves the column by one, not two.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The text before the position was accepted by the parser, so tracking quotes
// and backslashes is enough to know whether it lies inside a string.
StringState next_string_state(StringState state, char c) {
    switch (state) {
        case StringState::outside:
            return c == '"' ? StringState::inside : state;
        case StringState::inside:
            if (c == '"') return StringState::outside;
            return c == '\\' ? StringState::after_backslash : state;
        case StringState::after_backslash:
            break;
    }
    // Whatever follows a backslash leads back inside, so the middle quote of "a\"b" does not close
    // the string.
    return StringState::inside;
}

std::string describe_string_error(StringState state, char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tested before the byte's value: after a backslash even a control character counts as a bad
    // escape.
    if (state == StringState::after_backslash) return "invalid escape";
    if (byte < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (byte >= 0x80) return "invalid UTF-8 in string";
    return "lone surrogate in hex escape";  // a high surrogate not followed by a low one
}

std::string describe_syntax_error(const TextCursor& at, std::optional<char> next, ParserPlace place) {
    if (!next) return "EOF while parsing a value";
    const char c = *next;
    if (at.string_state() != StringState::outside) return describe_string_error(at.string_state(), c);

    // A closed string leaves its quote here, so a `:`, `,` or bracket is always structure and not
    // string content.
    const char previous = at.previous_significant();
    // A value is due in these places. In `[1,]` the previous character is `,` and the next `]`,
    // hence "trailing comma"; after a `,` in an object a key is due instead, which the branch
    // below handles.
    if (previous == 0 || previous == ':' || previous == '[' || (previous == ',' && place.inside_array)) {
        if (previous == ',' && c == ']') return "trailing comma";
        return c == 't' || c == 'f' || c == 'n' ? "expected ident" : "expected value";
    }
    if (previous == '{' || previous == ',')
        return previous == ',' && c == '}' ? "trailing comma" : "key must be a string";
    // Comes before the separator wording: `[1.]` stops right after the token `1.` and gives
    // "invalid number", while in `[1 2]` the space has ended the token, so a missing `,` or `]` is
    // reported.
    if (auto token = at.unfinished_token()) return std::string(*token);
    if (place.after_key) return "expected `:`";
    return place.inside_array ? "expected `,` or `]`" : "expected `,` or `}`";
}

std::string describe_end_of_input(const TextCursor& at, ParserPlace place) {
    if (at.string_state() != StringState::outside) return "EOF while parsing a string";
    if (place.inside_object) return "EOF while parsing an object";
    if (place.inside_array) return "EOF while parsing a list";
    return "EOF while parsing a value";
}

}  // namespace

void TextCursor::advance(char c) {
    if (c == '\n') {
        ++line_;
        column_ = 1;
    } else if (!is_continuation_byte(c)) {
        ++column_;
    }
    state_ = next_string_state(state_, c);
    if (!is_json_whitespace(c)) previous_significant_ = c;

    // Whitespace ends the token too, though it leaves the previous significant character as it
    // was.
    if (!is_token_char(c)) {
        token_length_ = 0;
        return;
    }
    if (token_length_ == 0) token_first_ = c;
    // Only the first five characters are kept but the length goes on counting, so `falsey`, with
    // length 6, cannot pass for `false`.
    if (token_length_ < token_start_.size()) token_start_[token_length_] = c;
    ++token_length_;
    token_last_ = c;
}

std::optional<std::string_view> TextCursor::unfinished_token() const {
    if (token_length_ == 0) return std::nullopt;
    if (token_first_ == '-' || (token_first_ >= '0' && token_first_ <= '9')) {
        // A number is complete when it ends in a digit: `12` is, `-` and `1e` are not.
        if (token_last_ >= '0' && token_last_ <= '9') return std::nullopt;
        return "invalid number";
    }
    if (token_length_ <= token_start_.size()) {
        const std::string_view token(token_start_.data(), token_length_);
        if (token == "true" || token == "false" || token == "null") return std::nullopt;
    }
    return "expected ident";
}

std::string describe_parser_error(boost::system::error_code ec, const TextCursor& at, std::optional<char> next,
                                  ParserPlace place, std::size_t max_depth) {
    if (ec == json::error::incomplete) return describe_end_of_input(at, place);
    if (ec == json::error::syntax) return describe_syntax_error(at, next, place);
    if (ec == json::error::too_deep) return fmt::format("nesting deeper than {} levels", max_depth);
    if (ec == json::error::expected_hex_digit) return "invalid escape";
    if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate ||
        ec == json::error::expected_utf16_escape)
        return "lone surrogate in hex escape";
    if (ec == json::error::exponent_overflow) return "number out of range";
    // Codes without a wording of their own keep the library's message.
    return ec.message();
}

std::string position_suffix(const TextCursor& at) {
    return fmt::format(" at line {} column {}", at.line(), at.column());
}

}  // namespace wsbridge
