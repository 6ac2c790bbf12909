#include "wire/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace wsbridge {

namespace {

// How much of a piece is taken in at once: bounds what is held, whatever the
// size of the piece.
constexpr std::size_t FEED_CHUNK = 4096;

// Unescaped characters are handed to the handler in parts of about this size.
constexpr std::size_t STRING_PART = 256;

bool is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the UTF-8 sequence `lead` starts and the range of its second
// byte; 0 for a byte that starts none (overlong forms, surrogates and code
// points past U+10FFFF are excluded by these ranges).
struct Utf8Lead {
    unsigned length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

Utf8Lead classify_lead(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {};
}

constexpr std::string_view literal_text(char first) {
    return first == 't' ? "true" : first == 'f' ? "false" : "null";
}

// Numbers: the digits kept for the value's mantissa, and the range.
constexpr std::uint64_t MAX_EXACT = 9007199254740991;           // 2^53 - 1
constexpr std::uint64_t NEGATIVE_LIMIT = 9223372036854775808u;  // the magnitude of the least 64-bit integer
constexpr std::size_t WHOLE_FRACTION_DIGITS = 16;
constexpr std::size_t WHOLE_FRACTION_SPAN = 33;  // 16 digits, a point, 16 digits

}  // namespace

JsonReader::JsonReader(JsonHandler& handler, std::size_t max_depth)
    : handler_(handler), max_depth_(std::min(max_depth, MOST_DEPTH)) {}

std::optional<std::string> JsonReader::feed(std::string_view piece) {
    while (!piece.empty() && !failed()) {
        const std::string_view chunk = piece.substr(0, FEED_CHUNK);
        piece.remove_prefix(chunk.size());
        held_.erase(0, next_);
        next_ = 0;
        held_.append(chunk);
        read_held();
    }
    return error_;
}

std::optional<std::string> JsonReader::finish() {
    if (!failed()) {
        ended_ = true;
        read_held();
        if (!failed()) at_end();
    }
    return error_;
}

// Reads every byte that has its look-ahead at hand, or all of them at the end.
void JsonReader::read_held() {
    while (!failed() && next_ < held_.size() && (ended_ || held_.size() - next_ >= LOOKAHEAD)) {
        const char c = held_[next_];
        step(c);
        position_.advance(c);
        ++next_;
    }
}

// The byte `ahead` bytes after the one being read; empty past the end of the
// text. Asked only within LOOKAHEAD.
std::optional<char> JsonReader::peek(std::size_t ahead) const {
    if (next_ + ahead >= held_.size()) return std::nullopt;
    return held_[next_ + ahead];
}

void JsonReader::step(char c) {
    switch (state_) {
        case State::value:
            return step_value(c);
        case State::key:
            return step_key(c);
        case State::colon:
            return step_colon(c);
        case State::after_value:
            return step_after_value(c);
        case State::string:
            return step_string(c);
        case State::number:
            return step_number(c);
        case State::literal:
            return step_literal(c);
    }
}

void JsonReader::at_end() {
    if (state_ == State::string && deferred_) return fail(*std::exchange(deferred_, std::nullopt), position_);
    if (state_ == State::number && !end_number()) return;
    if (state_ == State::after_value && depth_ == 0) return;  // one whole value
    fail(end_of_text(), position_);
}

// What was being read when the text ended.
std::string JsonReader::end_of_text() const {
    if (state_ == State::string) return "EOF while parsing a string";
    if (depth_ == 0) return "EOF while parsing a value";
    return inside_array() ? "EOF while parsing a list" : "EOF while parsing an object";
}

bool JsonReader::inside_array() const {
    return depth_ > 0 && (array_levels_ >> (depth_ - 1) & 1) != 0;
}

void JsonReader::refused(JsonHandler::Refusal refusal, TextPosition at) {
    if (refusal) fail(std::move(*refusal), at);
}

void JsonReader::fail(std::string description, TextPosition at) {
    error_ = fmt::format("{} at line {} column {}", description, at.line, at.column);
}

// A value is due: at the start, after `:`, `[` or a `,` in an array.
void JsonReader::step_value(char c) {
    if (is_whitespace(c)) return;
    switch (c) {
        case '{':
        case '[':
            return open_container(c == '[');
        case '"':
            return begin_string(false);
        case 't':
        case 'f':
        case 'n':
            return begin_literal(c);
        case ']':
            if (value_after_ == ValueAfter::open_bracket) return close_container();
            if (value_after_ == ValueAfter::comma) return fail("trailing comma", position_);
            break;
        default:
            if (c == '-' || is_digit(c)) return begin_number(c);
            break;
    }
    fail("expected value", position_);
}

// A key is due: after `{` or a `,` in an object.
void JsonReader::step_key(char c) {
    if (is_whitespace(c)) return;
    if (c == '"') return begin_string(true);
    if (c == '}') {
        if (key_after_ == KeyAfter::open_brace) return close_container();
        return fail("trailing comma", position_);
    }
    fail("key must be a string", position_);
}

void JsonReader::step_colon(char c) {
    if (is_whitespace(c)) return;
    if (c != ':') return fail("expected `:`", position_);
    state_ = State::value;
    value_after_ = ValueAfter::colon;
}

void JsonReader::step_after_value(char c) {
    if (is_whitespace(c)) return;
    if (depth_ == 0) return fail("trailing characters", position_);
    const bool array = inside_array();
    if (c == ',') {
        if (array) {
            state_ = State::value;
            value_after_ = ValueAfter::comma;
        } else {
            state_ = State::key;
            key_after_ = KeyAfter::comma;
        }
        return;
    }
    if (c == (array ? ']' : '}')) return close_container();
    fail(array ? "expected `,` or `]`" : "expected `,` or `}`", position_);
}

void JsonReader::open_container(bool is_array) {
    if (depth_ == max_depth_) return fail(fmt::format("nesting deeper than {} levels", max_depth_), position_);
    refused(handler_.begin_container(is_array), position_);
    if (failed()) return;
    const std::uint64_t level = std::uint64_t{1} << depth_;
    array_levels_ = is_array ? array_levels_ | level : array_levels_ & ~level;
    ++depth_;
    if (is_array) {
        state_ = State::value;
        value_after_ = ValueAfter::open_bracket;
    } else {
        state_ = State::key;
        key_after_ = KeyAfter::open_brace;
    }
}

void JsonReader::close_container() {
    const bool array = inside_array();
    refused(handler_.end_container(array), position_);
    --depth_;
    state_ = State::after_value;
}

// Strings: plain characters are checked and copied, escapes decoded.

void JsonReader::begin_string(bool is_key) {
    state_ = State::string;
    string_is_key_ = is_key;
    in_string_ = InString::plain;
    part_.clear();
    high_surrogate_ = 0;
    deferred_ = handler_.begin_string(is_key);
}

void JsonReader::step_string(char c) {
    const auto byte = static_cast<unsigned char>(c);
    switch (in_string_) {
        case InString::plain:
            break;
        case InString::utf8:
            if (byte < continuation_low_ || byte > continuation_high_)
                return fail("invalid UTF-8 in string", sequence_start_);
            part_ += c;
            continuation_low_ = 0x80;
            continuation_high_ = 0xBF;
            if (--continuation_left_ == 0) in_string_ = InString::plain;
            return;
        case InString::escape:
            return step_escape(c);
        case InString::hex:
            return step_hex(c);
        case InString::surrogate_backslash:
            if (c != '\\') return fail("lone surrogate in hex escape", position_);
            in_string_ = InString::surrogate_u;
            return;
        case InString::surrogate_u:
            if (c != 'u') return fail("invalid escape", position_);
            sequence_start_ = position_;
            hex_digits_ = 0;
            hex_value_ = 0;
            in_string_ = InString::hex;
            return;
    }

    if (c == '"' || c == '\\') {
        if (deferred_) return fail(*std::exchange(deferred_, std::nullopt), position_);
        if (c == '"') return end_string();
        in_string_ = InString::escape;
        return;
    }
    if (byte < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", position_);
    part_ += c;
    if (byte >= 0x80) {
        const Utf8Lead lead = classify_lead(byte);
        if (lead.length == 0) return fail("invalid UTF-8 in string", position_);
        sequence_start_ = position_;
        continuation_low_ = lead.low;
        continuation_high_ = lead.high;
        continuation_left_ = lead.length - 1;
        in_string_ = InString::utf8;
        return;
    }
    if (part_.size() >= STRING_PART) flush_string();
}

void JsonReader::step_escape(char c) {
    in_string_ = InString::plain;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            part_ += c;
            return;
        case 'b':
            part_ += '\b';
            return;
        case 'f':
            part_ += '\f';
            return;
        case 'n':
            part_ += '\n';
            return;
        case 'r':
            part_ += '\r';
            return;
        case 't':
            part_ += '\t';
            return;
        case 'u':
            return begin_unicode_escape();
        default:
            return fail("invalid escape", position_);
    }
}

// At the u of \uXXXX. With more than ten bytes of the text from the u on, the
// four digits are checked together, and a bad one is reported as many
// characters past the u as there are good digits among the first three; with
// fewer at hand, at the bad digit itself. (The wording of existing clients'
// errors depends on it.)
void JsonReader::begin_unicode_escape() {
    sequence_start_ = position_;
    hex_digits_ = 0;
    hex_value_ = 0;
    in_string_ = InString::hex;
    if (!peek(10)) return;
    bool all_good = true;
    std::size_t good_of_three = 0;
    for (std::size_t i = 1; i <= 4; ++i) {
        const bool good = hex_digit(*peek(i)) >= 0;
        all_good = all_good && good;
        if (i <= 3 && good) ++good_of_three;
    }
    if (all_good) return;
    TextPosition at = position_;
    for (std::size_t i = 0; i < good_of_three; ++i) at.advance(*peek(i));
    fail("invalid escape", at);
}

// A high surrogate must be followed by an escaped low one; a low one alone,
// or a high one followed by anything else, is refused.
void JsonReader::step_hex(char c) {
    const int digit = hex_digit(c);
    if (digit < 0) return fail("invalid escape", position_);
    hex_value_ = hex_value_ << 4 | static_cast<std::uint32_t>(digit);
    if (++hex_digits_ < 4) return;
    in_string_ = InString::plain;
    const bool low = hex_value_ >= 0xDC00 && hex_value_ <= 0xDFFF;
    if (high_surrogate_ != 0) {
        if (!low) return fail("lone surrogate in hex escape", sequence_start_);
        append_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (hex_value_ - 0xDC00));
        high_surrogate_ = 0;
        return;
    }
    if (low) return fail("lone surrogate in hex escape", sequence_start_);
    if (hex_value_ >= 0xD800 && hex_value_ <= 0xDBFF) {
        high_surrogate_ = hex_value_;
        in_string_ = InString::surrogate_backslash;
        return;
    }
    append_code_point(hex_value_);
}

void JsonReader::append_code_point(std::uint32_t code_point) {
    if (code_point < 0x80) {
        part_ += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        part_ += static_cast<char>(0xC0 | code_point >> 6);
        part_ += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        part_ += static_cast<char>(0xE0 | code_point >> 12);
        part_ += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
        part_ += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        part_ += static_cast<char>(0xF0 | code_point >> 18);
        part_ += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
        part_ += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
        part_ += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    if (part_.size() >= STRING_PART) flush_string();
}

void JsonReader::flush_string() {
    if (!part_.empty()) handler_.string_part(part_);
    part_.clear();
}

void JsonReader::end_string() {
    flush_string();
    refused(handler_.end_string(), position_);
    if (string_is_key_) {
        state_ = State::colon;
    } else {
        state_ = State::after_value;
    }
}

// Numbers. A number is out of range when its exponent does not fit 32 bits,
// or when the power of ten its digits come to does not: the digits kept for
// the mantissa are the integer's while they fit 64 bits (each one past that
// adds one to the power), then the fraction's while the mantissa stays within
// 2^53 (each one kept takes one off). With 33 bytes of text at hand from the
// first digit on, an integer part of fewer than 16 digits is followed by up
// to 16 fraction digits kept whole, if together they are fewer than 19. These
// are the numbers boost::json::parse accepts: the two agree on what is JSON.

void JsonReader::begin_number(char c) {
    state_ = State::number;
    number_text_.clear();
    number_negative_ = c == '-';
    number_integer_ = true;
    mantissa_full_ = false;
    mantissa_ = 0;
    bias_ = 0;
    counted_fraction_digits_ = 0;
    exponent_negative_ = false;
    exponent_ = 0;
    number_phase_ = NumberPhase::sign;

    // Fraction digits kept whole.
    const std::size_t first = number_negative_ ? 1 : 0;
    if (!peek(first + WHOLE_FRACTION_SPAN - 1)) return step_number(c);
    std::size_t at = first;
    std::size_t integer_digits = 0;
    if (*peek(at) == '0') {
        ++at;
    } else {
        while (integer_digits < WHOLE_FRACTION_DIGITS && is_digit(*peek(at + integer_digits))) ++integer_digits;
        if (integer_digits == 0 || integer_digits == WHOLE_FRACTION_DIGITS) return step_number(c);
        at += integer_digits;
    }
    if (*peek(at) == '.') {
        std::size_t fraction_digits = 0;
        while (fraction_digits < WHOLE_FRACTION_DIGITS && is_digit(*peek(at + 1 + fraction_digits))) ++fraction_digits;
        if (integer_digits + fraction_digits < 19) counted_fraction_digits_ = fraction_digits;
    }
    step_number(c);
}

void JsonReader::step_number(char c) {
    if (step_number_byte(c)) {
        if (number_text_.size() < JsonNumber::NUMBER_TEXT_KEPT) number_text_ += c;
        return;
    }
    if (failed() || !end_number()) return;
    step_after_value(c);
}

// Reads `c` as part of the number; false when it ends the number (or is an error).
bool JsonReader::step_number_byte(char c) {
    const bool digit = is_digit(c);
    const bool exponent_mark = c == 'e' || c == 'E';
    switch (number_phase_) {
        case NumberPhase::sign:
            if (c == '-' && number_text_.empty()) return true;
            if (!digit) return fail("invalid number", position_), false;
            number_phase_ = c == '0' ? NumberPhase::zero : NumberPhase::integer;
            integer_digit(c);
            return true;
        case NumberPhase::integer:
            if (digit) return integer_digit(c), true;
            [[fallthrough]];
        case NumberPhase::zero:
            if (c == '.') {
                number_phase_ = NumberPhase::fraction_first;
                number_integer_ = false;
                return true;
            }
            if (exponent_mark) {
                number_phase_ = NumberPhase::exponent_sign;
                number_integer_ = false;
                return true;
            }
            return false;
        case NumberPhase::fraction_first:
            if (!digit) return fail("invalid number", position_), false;
            number_phase_ = NumberPhase::fraction;
            fraction_digit(c);
            return true;
        case NumberPhase::fraction:
            if (digit) return fraction_digit(c), true;
            if (exponent_mark) {
                number_phase_ = NumberPhase::exponent_sign;
                return true;
            }
            return false;
        case NumberPhase::exponent_sign:
            if (c == '+' || c == '-') {
                exponent_negative_ = c == '-';
                number_phase_ = NumberPhase::exponent_first;
                return true;
            }
            [[fallthrough]];
        case NumberPhase::exponent_first:
            if (!digit) return fail("invalid number", position_), false;
            number_phase_ = NumberPhase::exponent;
            exponent_ = c - '0';
            return true;
        case NumberPhase::exponent:
            if (!digit) return false;
            if (exponent_ > std::numeric_limits<std::int32_t>::max() / 10 ||
                (exponent_ == std::numeric_limits<std::int32_t>::max() / 10 && c > '7'))
                return fail("number out of range", position_), false;
            exponent_ = exponent_ * 10 + (c - '0');
            return true;
    }
    return false;
}

void JsonReader::integer_digit(char c) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    const std::uint64_t limit = number_negative_ ? NEGATIVE_LIMIT : std::numeric_limits<std::uint64_t>::max();
    if (!mantissa_full_ && mantissa_ <= (limit - digit) / 10) {
        mantissa_ = mantissa_ * 10 + digit;
        return;
    }
    mantissa_full_ = true;
    ++bias_;
}

void JsonReader::fraction_digit(char c) {
    if (mantissa_full_) return;
    if (counted_fraction_digits_ > 0) {
        --counted_fraction_digits_;
    } else if (mantissa_ > MAX_EXACT) {
        return;
    }
    mantissa_ = mantissa_ * 10 + static_cast<std::uint64_t>(c - '0');
    --bias_;
}

// At the byte after the number, or the end: false on an error.
bool JsonReader::end_number() {
    switch (number_phase_) {
        case NumberPhase::sign:
        case NumberPhase::fraction_first:
        case NumberPhase::exponent_sign:
        case NumberPhase::exponent_first:
            fail(end_of_text(), position_);  // only the end stops a number here
            return false;
        case NumberPhase::exponent: {
            constexpr std::int64_t least = std::numeric_limits<std::int32_t>::min();
            constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
            const bool out_of_range = exponent_negative_ ? bias_ < least + exponent_ : bias_ > most - exponent_;
            if (out_of_range) {
                fail("number out of range", position_);
                return false;
            }
            break;
        }
        default:
            break;
    }
    state_ = State::after_value;
    JsonNumber number{number_text_, number_negative_, number_integer_, std::nullopt};
    if (number_integer_ && !number_negative_ && !mantissa_full_) number.value = mantissa_;
    refused(handler_.number(number), position_);
    return !failed();
}

void JsonReader::begin_literal(char c) {
    state_ = State::literal;
    literal_ = literal_text(c);
    literal_read_ = 1;
    literal_start_ = position_;
}

// A literal that is not one is reported at its first letter.
void JsonReader::step_literal(char c) {
    if (c != literal_[literal_read_]) return fail("expected ident", literal_start_);
    if (++literal_read_ < literal_.size()) return;
    state_ = State::after_value;
    const JsonLiteral literal = literal_[0] == 'n'   ? JsonLiteral::null
                                : literal_[0] == 't' ? JsonLiteral::true_
                                                     : JsonLiteral::false_;
    refused(handler_.literal(literal), literal_start_);
}

}  // namespace wsbridge
