#pragma once

// The JSON reader behind the handshake: the message goes in as its pieces
// arrive, events come out to a handler, and the first error comes out worded
// for the client developer who reads it, often in a browser console.
//
// The wording names what was expected and where, as in "expected `,` or `}`
// at line 1 column 8" for {"v":1 "host":"h"}; the phrases stay short and
// conventional. Lines count line feeds and columns count characters (UTF-8
// sequences), both from 1, so that a position after non-ASCII text lands
// where an editor shows it; at the end of the text the column is one past the
// last character.
//
// The message is never held whole: the reader keeps LOOKAHEAD bytes ahead
// of the one it reads, which is all its two rules that look ahead need (the
// fraction digits a number keeps whole, a \u escape's digits checked
// together; see json_reader.cpp). However the message is cut into pieces,
// events, error and position are the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsbridge {

// Where a byte of the text lies.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;

    // Moves past `c`.
    void advance(char c) {
        if (c == '\n') {
            line += 1;
            column = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {  // not a UTF-8 continuation byte
            column += 1;
        }
    }
};

// A number as read: its text (only the first NUMBER_TEXT_KEPT bytes of a
// longer one) and what the handshake's fields need to know of it.
struct JsonNumber {
    static constexpr std::size_t NUMBER_TEXT_KEPT = 65;

    std::string_view text;
    bool negative = false;
    bool integer = false;                // no fraction and no exponent
    std::optional<std::uint64_t> value;  // a non-negative integer that fits 64 bits
};

enum class JsonLiteral : std::uint8_t { null, true_, false_ };

// What the reader reports as it reads. Each call may refuse what it is told
// with the error's text: the reader stops there and adds the position, which
// is, for each call, the byte named beside it.
class JsonHandler {
public:
    using Refusal = std::optional<std::string>;

    virtual ~JsonHandler() = default;

    virtual Refusal begin_container(bool is_array) = 0;  // at `{` or `[`
    virtual Refusal end_container(bool is_array) = 0;    // at `}` or `]`

    // A string starts: a key, or a value. A refusal of a value here is
    // reported where the string's first run of plain characters ends: at its
    // first backslash, its closing quote, or the end of the text.
    virtual Refusal begin_string(bool is_key) = 0;
    // The string's characters, unescaped, in parts.
    virtual void string_part(std::string_view part) = 0;
    virtual Refusal end_string() = 0;  // at the closing quote

    virtual Refusal number(const JsonNumber& number) = 0;  // at the byte after it, or the end
    virtual Refusal literal(JsonLiteral literal) = 0;      // at its first letter
};

class JsonReader {
public:
    // Containers nest at most `max_depth` deep, itself at most MOST_DEPTH.
    static constexpr std::size_t MOST_DEPTH = 64;  // one bit per level in a 64-bit mask
    JsonReader(JsonHandler& handler, std::size_t max_depth);

    // Reads the next piece; the error, with its position, once it is certain
    // (where it lies can take up to LOOKAHEAD bytes more, or the end, to tell).
    // After an error, every call returns it again.
    std::optional<std::string> feed(std::string_view piece);

    // Ends the text: the error, or nothing when the text was one whole value.
    std::optional<std::string> finish();

    // The bytes held back as look-ahead: bounded, whatever the length of the
    // text or of its pieces.
    std::size_t buffered_bytes() const { return held_.capacity(); }

    // How far ahead of the byte it reads the reader must see: the number
    // rule looks at the 33 bytes after a minus sign.
    static constexpr std::size_t LOOKAHEAD = 34;

private:
    enum class State : std::uint8_t { value, key, colon, after_value, string, number, literal };
    enum class ValueAfter : std::uint8_t { start, colon, open_bracket, comma };
    enum class KeyAfter : std::uint8_t { open_brace, comma };
    enum class InString : std::uint8_t { plain, utf8, escape, hex, surrogate_backslash, surrogate_u };
    enum class NumberPhase : std::uint8_t {
        sign,
        zero,
        integer,
        fraction_first,
        fraction,
        exponent_sign,
        exponent_first,
        exponent
    };

    std::optional<char> peek(std::size_t ahead) const;
    void read_held();
    void step(char c);
    void at_end();

    void step_value(char c);
    void step_key(char c);
    void step_colon(char c);
    void step_after_value(char c);
    void step_string(char c);
    void step_escape(char c);
    void step_hex(char c);
    void step_number(char c);
    bool step_number_byte(char c);
    void step_literal(char c);

    void open_container(bool is_array);
    void close_container();
    void begin_string(bool is_key);
    void end_string();
    void begin_unicode_escape();
    void append_code_point(std::uint32_t code_point);
    void flush_string();
    void begin_number(char c);
    void integer_digit(char c);
    void fraction_digit(char c);
    bool end_number();
    void begin_literal(char c);

    bool inside_array() const;
    std::string end_of_text() const;
    void refused(JsonHandler::Refusal refusal, TextPosition at);
    void fail(std::string description, TextPosition at);
    bool failed() const { return error_.has_value(); }

    JsonHandler& handler_;
    std::size_t max_depth_;

    std::string held_;      // bytes received and not yet read
    std::size_t next_ = 0;  // the next byte to read in held_
    bool ended_ = false;
    TextPosition position_;  // of the byte being read
    std::optional<std::string> error_;

    State state_ = State::value;
    ValueAfter value_after_ = ValueAfter::start;
    KeyAfter key_after_ = KeyAfter::open_brace;
    std::size_t depth_ = 0;
    std::uint64_t array_levels_ = 0;  // bit d: the container at depth d + 1 is an array

    // The string being read.
    bool string_is_key_ = false;
    InString in_string_ = InString::plain;
    std::optional<std::string> deferred_;    // the handler's refusal, waiting for the first run's end
    std::string part_;                       // unescaped characters not yet handed over
    TextPosition sequence_start_;            // of a UTF-8 sequence, or of a \u escape's u
    unsigned char continuation_low_ = 0x80;  // the next continuation byte's range
    unsigned char continuation_high_ = 0xBF;
    unsigned continuation_left_ = 0;
    unsigned hex_digits_ = 0;
    std::uint32_t hex_value_ = 0;
    std::uint32_t high_surrogate_ = 0;  // 0 outside a pair

    // The number being read.
    NumberPhase number_phase_ = NumberPhase::sign;
    std::string number_text_;
    bool number_negative_ = false;
    bool number_integer_ = true;
    bool mantissa_full_ = false;  // integer digits went past what 64 bits hold
    std::uint64_t mantissa_ = 0;
    std::int64_t bias_ = 0;  // the power of ten the digits kept stand for
    std::size_t counted_fraction_digits_ = 0;
    bool exponent_negative_ = false;
    std::int32_t exponent_ = 0;

    // The literal being read.
    std::string_view literal_;
    std::size_t literal_read_ = 0;
    TextPosition literal_start_;
};

}  // namespace wsbridge
