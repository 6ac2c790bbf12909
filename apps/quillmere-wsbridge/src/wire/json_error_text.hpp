#pragma once

// The wording of the JSON grammar's own errors in the handshake reader.
//
// A rejected ClientHello reaches the client developer as the error text of the
// failure reply, often in a browser console, so the text has to point at the
// mistake: the JSON library says only "syntax error", while these messages name
// what was expected and where, as in "expected `,` or `}` at line 1 column 8"
// for {"v":1 "host":"h"}. The phrases stay short and conventional, and columns
// count characters rather than bytes, so that a position after non-ASCII text
// still lands where an editor shows it.
//
// The message arrives in pieces and is never held whole, so what the wording
// needs to know about the text before the error is kept up to date byte by
// byte in a TextCursor instead of being looked up afterwards.

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsbridge {

// Where the parser stood when it stopped: what the wording depends on besides
// the text itself. Only the innermost open container counts.
struct ParserPlace {
    bool inside_array = false;   // the innermost open container is an array
    bool inside_object = false;  // the innermost open container is an object
    bool after_key = false;      // a key was read and its value has not started
};

enum class StringState : std::uint8_t { outside, inside, after_backslash };

// What is known about the text before one position, without the text: the
// line and column, whether the position lies inside a string, the last
// character that is not whitespace, and the number or literal running up to it.
class TextCursor {
public:
    // Moves the position past `c`.
    void advance(char c);

    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    StringState string_state() const { return state_; }
    char previous_significant() const { return previous_significant_; }  // 0 at the start

    // The run of number and literal characters that ends at the position.
    bool in_token() const { return token_length_ != 0; }
    char token_first() const { return token_first_; }

    // When the position interrupts a number or a literal (true, false, null),
    // says which; a complete token right before the position is not the culprit.
    std::optional<std::string_view> unfinished_token() const;

private:
    static constexpr std::size_t LONGEST_LITERAL = 5;  // "false"

    std::size_t line_ = 1;
    std::size_t column_ = 1;
    StringState state_ = StringState::outside;
    char previous_significant_ = 0;
    std::size_t token_length_ = 0;
    char token_first_ = 0;
    char token_last_ = 0;
    std::array<char, LONGEST_LITERAL> token_start_{};  // enough to tell a literal
};

// Describes why the JSON parser stopped with `ec` at `at`, for an error of the
// grammar (not of the handler). `next` is the byte at the stop, empty at the
// end of the text; `max_depth` is the nesting limit the parser was given.
std::string describe_parser_error(boost::system::error_code ec, const TextCursor& at, std::optional<char> next,
                                  ParserPlace place, std::size_t max_depth);

// " at line {} column {}": lines are counted by line feeds, columns in
// characters (UTF-8 sequences), both from 1; at the end of the text the
// column is one past the last character.
std::string position_suffix(const TextCursor& at);

}  // namespace wsbridge
