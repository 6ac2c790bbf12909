/*
 * Works out where Boost.JSON's parser would stop inside a string and with which error, and follows
 * a number far enough to tell whether its exponent leaves the range of int. Each string step takes
 * an offset and gives back either the next offset to step from or a stop. The string's mode goes
 * from plain run to escape at the first backslash, then alternates between escape and buffered and
 * never returns to run. All three share the end of the parser's current input and a flag for text
 * read but not yet handed to the handler. Numbers go through start, which takes the leading digits
 * at once, and then through step for what follows.
 */
#include "wire/json_stop_model.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>

namespace wsbridge {

namespace {

namespace json = boost::json;

using Step = StringModel::Step;

// Negative for a byte that is no hex digit, which is what the callers test.
int hex_value(char c) {
    return json::detail::hex_digit(static_cast<unsigned char>(c));
}

// Taken from the library's own macro, so the modelled refills fall where the built parser's do.
constexpr std::size_t BUFFER = BOOST_JSON_STACK_BUFFER_SIZE;

// A stop doesn't move on: the next offset and the stop's offset are the same.
Step stop(StringStop::Kind kind, std::size_t offset, json::error_code ec = {}) {
    return {offset, StringStop{kind, offset, ec}};
}
Step error(json::error ev, std::size_t offset) { return stop(StringStop::Kind::error, offset, ev); }
Step go(std::size_t next) { return {next, std::nullopt}; }

// Doesn't check for the end of the text, so the caller must know that four bytes are there. The
// digits 00e9 give 0xE9.
std::optional<unsigned> four_digits(const Window& w, std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hex_value(w.at(at + i));
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return value;
}

// How far the at-once check moves before reporting a bad digit: one for
// each good digit among the first three.
std::size_t good_digits(const Window& w, std::size_t at) {
    std::size_t good = 0;
    // Counts past a bad digit instead of ending at it: 1x3z gives 2, although the first bad digit
    // is at index 1.
    for (std::size_t i = 0; i < 3; ++i) good += hex_value(w.at(at + i)) >= 0 ? 1 : 0;
    return good;
}

// The low byte of `first` is the sequence's length. The bytes are copied out because the library's
// check wants them side by side; those past the length stay zero.
bool valid_sequence(const Window& w, std::size_t at, std::uint16_t first) {
    char bytes[4] = {};
    const std::size_t length = first & 0xFF;
    for (std::size_t i = 0; i < length && i < 4; ++i) bytes[i] = w.at(at + i);
    return json::detail::is_valid_utf8(bytes, first);
}

constexpr std::size_t SHORTCUT = 33;  // 16 digits, a point, 16 digits
constexpr std::uint64_t MAX_EXACT = 9007199254740991;  // 2^53 - 1

// Stops at 16, so a result of 16 means sixteen digits or more.
std::size_t count_digits(const Window& w, std::size_t at) {
    std::size_t count = 0;
    while (count < 16 && is_digit(w.at(at + count))) ++count;
    return count;
}

// With at most 16 digits from count_digits the value stays below 10^16 and can't overflow.
std::uint64_t parse_digits(const Window& w, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value * 10 + static_cast<std::uint64_t>(w.at(at + i) - '0');
    return value;
}

std::uint64_t power_of_ten(std::size_t exponent) {
    std::uint64_t value = 1;
    while (exponent-- > 0) value *= 10;
    return value;
}

}  // namespace

Step StringModel::step(const Window& w, std::size_t at) {
    switch (mode_) {
        case Mode::run:
            return step_run(w, at);
        case Mode::escape:
            return step_escape(w, at);
        case Mode::buffered:
            break;
    }
    return step_buffered(w, at);
}

// The handler sees text at `offset`; an extra element fails there.
std::optional<Step> StringModel::hand_over(std::size_t offset) {
    // Cleared before the check, so the same text isn't handed over twice.
    pending_ = false;
    if (extra_element_) return stop(StringStop::Kind::extra_element, offset);
    return std::nullopt;
}

std::optional<Step> StringModel::hand_over_pending(std::size_t offset) {
    if (!pending_) return std::nullopt;
    return hand_over(offset);
}

// The default size lives here, where the buffer's size is known.
void StringModel::refill(std::size_t at, std::size_t size = BUFFER) { clip_ = at + size; }
// True at the end of the buffer's input and at the end of the text alike; callers that refill must
// then ask at_end to tell which it was.
bool StringModel::at_clip(const Window& w, std::size_t at) const { return at >= w.end_or(clip_); }

// Before the first escape: characters are checked, not copied.
Step StringModel::step_run(const Window& w, std::size_t at) {
    if (w.at_end(at)) {
        // Text is handed over before the end is reported, so an extra element wins over an
        // incomplete string.
        if (auto s = hand_over_pending(at)) return *s;
        return error(json::error::incomplete, at);
    }
    const char c = w.at(at);
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
        // Not conditional on pending text: an extra element that is an empty string must still
        // fail, here at its closing quote.
        if (auto s = hand_over(at)) return *s;
        return stop(StringStop::Kind::closed, at);
    }
    if (c == '\\') {
        if (auto s = hand_over_pending(at)) return *s;
        mode_ = Mode::escape;
        // The buffer's input is counted from the backslash itself, not from the byte after it.
        refill(at);
        return go(at + 1);
    }
    // Pending text isn't handed over first, so a control character is reported as a syntax error
    // even in an extra element.
    if (byte < 0x20) return error(json::error::syntax, at);
    if (byte < 0x80) {
        pending_ = true;
        return go(at + 1);
    }
    const std::uint16_t first = json::detail::classify_utf8(c);
    const std::size_t length = first & 0xFF;
    // A byte that can't start a sequence has length 0, passes this test and is refused by
    // valid_sequence below.
    if (w.end_or(at + length) - at < length) {  // the message ends inside the sequence
        if (auto s = hand_over_pending(at)) return *s;
        return error(json::error::incomplete, w.received());
    }
    if (!valid_sequence(w, at, first)) return error(json::error::syntax, at);
    pending_ = true;
    return go(at + length);
}

// After a backslash.
Step StringModel::step_escape(const Window& w, std::size_t at) {
    if (at_clip(w, at)) {
        if (auto s = hand_over_pending(at)) return *s;
        refill(at);
        if (w.at_end(at)) return error(json::error::incomplete, at);
    }
    switch (w.at(at)) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            pending_ = true;
            mode_ = Mode::buffered;
            return go(at + 1);
        case 'u':
            return step_unicode(w, at);
        default:
            return error(json::error::syntax, at);
    }
}

// \uXXXX, at the 'u'. With more than ten bytes left in its input the
// parser checks all four digits (and a following low surrogate) at once,
// and reports a bad digit at the 'u' plus the number of good ones among
// the first three; with fewer it goes digit by digit.
Step StringModel::step_unicode(const Window& w, std::size_t u) {
    mode_ = Mode::buffered;
    if (w.end_or(clip_) - u > 10) return step_unicode_at_once(w, u);

    // With nothing pending, the buffer was refilled at this byte or the one before, so running
    // short here means the text itself is ending and a refill would bring nothing. After a refill
    // the digits are still read one by one, even if more than ten bytes are now at hand.
    if (pending_) {  // the buffer is handed over and refilled from here
        if (auto s = hand_over(u)) return *s;
        refill(u);
    }
    std::size_t at = u + 1;
    unsigned high = 0;
    if (auto s = digit_by_digit(w, at, high)) return *s;
    if (high < 0xD800 || high > 0xDFFF) return written(at);
    // A lone low surrogate is reported after its digits, while the at-once path reports it at the
    // u with another code. The two paths can't be merged without changing results.
    if (high > 0xDBFF) return error(json::error::illegal_trailing_surrogate, at);
    for (const char expected : {'\\', 'u'}) {
        if (at_clip(w, at)) return error(json::error::incomplete, at);
        if (w.at(at) != expected) return error(json::error::syntax, at);
        ++at;
    }
    unsigned low = 0;
    if (auto s = digit_by_digit(w, at, low)) return *s;
    if (low < 0xDC00 || low > 0xDFFF) return error(json::error::expected_hex_digit, at);
    return written(at);
}

// Four hex digits into `value`, moving `at` past them; the stop if one is
// missing or bad.
std::optional<Step> StringModel::digit_by_digit(const Window& w, std::size_t& at, unsigned& value) const {
    // `at` is the caller's own offset, so after a failure it stays on the digit that failed.
    // `value` must come in as zero.
    for (int i = 0; i < 4; ++i, ++at) {
        if (at_clip(w, at)) return error(json::error::incomplete, at);
        const int digit = hex_value(w.at(at));
        if (digit < 0) return error(json::error::expected_hex_digit, at);
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return std::nullopt;
}

// Offsets are fixed from the u: digits at 1 to 4, the backslash at 5, the second u at 6, digits at
// 7 to 10. A single escape therefore resumes at u + 5 and a pair at u + 11.
Step StringModel::step_unicode_at_once(const Window& w, std::size_t u) {
    std::optional<unsigned> high = four_digits(w, u + 1);
    if (!high) return error(json::error::expected_hex_digit, u + good_digits(w, u + 1));
    if (*high < 0xD800 || *high > 0xDFFF) return written(u + 5);
    if (*high > 0xDBFF) return error(json::error::illegal_leading_surrogate, u);
    if (w.at(u + 5) != '\\') return error(json::error::syntax, u + 5);
    if (w.at(u + 6) != 'u') return error(json::error::syntax, u + 6);
    std::optional<unsigned> low = four_digits(w, u + 7);
    if (!low) return error(json::error::expected_hex_digit, u + 7 + good_digits(w, u + 7));
    if (*low < 0xDC00 || *low > 0xDFFF) return error(json::error::illegal_trailing_surrogate, u + 7);
    return written(u + 11);
}

// Marks the characters as waiting in the buffer, so that the next refill or the closing quote
// hands them over.
Step StringModel::written(std::size_t next) {
    pending_ = true;
    return go(next);
}

// Inside the unescape buffer, after the first escape.
Step StringModel::step_buffered(const Window& w, std::size_t at) {
    if (at_clip(w, at)) {
        if (auto s = hand_over_pending(at)) return *s;
        refill(at);
        if (w.at_end(at)) return error(json::error::incomplete, at);
    }
    const char c = w.at(at);
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
        if (auto s = hand_over(at)) return *s;
        return stop(StringStop::Kind::closed, at);
    }
    if (byte >= 0x80) return step_sequence(w, at);
    if (c == '\\') {
        mode_ = Mode::escape;
        // Neither refills nor marks anything pending: the escape goes on in the same input, and
        // its character counts only once it is decoded.
        return go(at + 1);
    }
    if (byte < 0x20) return error(json::error::syntax, at);
    return written(at + 1);
}

// A UTF-8 sequence cut by the end of the buffer's input is completed from
// the next input, and a bad one is reported where that input starts.
Step StringModel::step_sequence(const Window& w, std::size_t at) {
    const std::uint16_t first = json::detail::classify_utf8(w.at(at));
    const std::size_t length = first & 0xFF;
    // How many of the sequence's bytes lie before the input's end. A three-byte sequence with one
    // byte left has saved 1 and needed 2.
    const std::size_t saved = std::min(length, w.end_or(clip_) - at);
    if (saved == length) {
        if (!valid_sequence(w, at, first)) return error(json::error::syntax, at);
        return written(at + length);
    }
    if (auto s = hand_over_pending(at)) return *s;
    const std::size_t resumed = w.end_or(clip_);
    // The next input is shorter by the whole sequence's length, not just by the bytes saved.
    refill(resumed, BUFFER - length);
    const std::size_t needed = length - saved;
    if (w.end_or(clip_) - resumed < needed) return error(json::error::incomplete, w.end_or(clip_));
    if (!valid_sequence(w, at, first)) return error(json::error::syntax, resumed);
    // Counted from the lead byte, not from `resumed`, since `at` never moved.
    return written(at + length);
}

// Gives nothing when the number isn't one to follow: fewer than 33 bytes after the sign, 16 or
// more integer digits, no fraction, 19 or more digits in all, or an end right after the fraction.
// For 12.345e2 the mantissa becomes 12345, the bias -3, and stepping resumes after the e.
std::optional<NumberModel> NumberModel::start(const Window& w, std::size_t at) {
    const std::size_t first = w.at(at) == '-' ? at + 1 : at;
    if (w.end_or(first + SHORTCUT) - first < SHORTCUT) return std::nullopt;

    NumberModel model;
    std::size_t i = first;
    std::size_t integer_digits = 0;
    if (w.at(i) != '0') {
        integer_digits = count_digits(w, i);
        if (integer_digits == 0 || integer_digits == 16) return std::nullopt;
        model.mantissa_ = parse_digits(w, i, integer_digits);
        i += integer_digits;
    } else {
        ++i;
    }
    if (w.at(i) != '.') return std::nullopt;
    ++i;
    const std::size_t fraction_digits = count_digits(w, i);
    // At most 18 digits pass, so the mantissa below stays under 10^18 and fits 64 bits. A lone
    // leading zero isn't counted.
    if (fraction_digits == 0 || integer_digits + fraction_digits >= 19) return std::nullopt;
    model.mantissa_ = model.mantissa_ * power_of_ten(fraction_digits) + parse_digits(w, i, fraction_digits);
    model.bias_ = -static_cast<int>(fraction_digits);
    i += fraction_digits;
    const char next = w.at(i);
    if (next == 'e' || next == 'E') {
        model.phase_ = Phase::exponent_sign;
        model.resume_ = i + 1;
    } else if (is_digit(next)) {
        // Reached only when count_digits stopped at its limit of 16 with another digit following.
        model.phase_ = Phase::fraction;
        model.resume_ = i;
    } else {
        return std::nullopt;
    }
    return model;
}

NumberModel::Verdict NumberModel::step(const Window& w, std::size_t at) {
    // Bytes that start already took are passed over, so stepping may begin at the number's first
    // byte.
    if (at < resume_) return Verdict::more;
    const bool end = w.at_end(at);
    const char c = end ? '\0' : w.at(at);
    switch (phase_) {
        case Phase::fraction:
            if (end) return Verdict::done;
            if (is_digit(c)) {
                // Tested before the digit is added, so the mantissa may pass the limit by one
                // digit. Later fraction digits are dropped and leave the bias alone, as they only
                // add precision.
                if (mantissa_ <= MAX_EXACT) {
                    --bias_;
                    mantissa_ = mantissa_ * 10 + static_cast<std::uint64_t>(c - '0');
                } else {
                    phase_ = Phase::ignored_fraction;
                }
                return Verdict::more;
            }
            return exponent_mark(c);
        case Phase::ignored_fraction:
            if (end) return Verdict::done;
            if (is_digit(c)) return Verdict::more;
            return exponent_mark(c);
        case Phase::exponent_sign:
            if (end) return Verdict::done;
            if (c == '+' || c == '-') {
                negative_exponent_ = c == '-';
                phase_ = Phase::exponent_first;
                return Verdict::more;
            }
            [[fallthrough]];
        case Phase::exponent_first:
            // A missing exponent digit also ends as done, so done doesn't mean that the number is
            // well formed.
            if (end || !is_digit(c)) return Verdict::done;
            exponent_ = c - '0';
            phase_ = Phase::exponent;
            return Verdict::more;
        case Phase::exponent:
            if (!end && is_digit(c)) {
                // Keeps the exponent within int: 214748364 followed by 7 gives 2147483647, the
                // largest 32-bit value, and an 8 ends the steps before the multiplication.
                if (exponent_ > 214748364 || (exponent_ == 214748364 && c > '7')) return Verdict::done;
                exponent_ = exponent_ * 10 + (c - '0');
                return Verdict::more;
            }
            break;
    }
    // Compares against a shifted limit because adding bias and exponent directly could itself
    // overflow. With bias -3 and exponent -2147483646 the limit is -2, so the number is out of
    // range; with bias -2 it is not.
    const bool out_of_range = negative_exponent_ ? bias_ < std::numeric_limits<int>::min() + exponent_
                                                 : bias_ > std::numeric_limits<int>::max() - exponent_;
    return out_of_range ? Verdict::out_of_range : Verdict::done;
}

NumberModel::Verdict NumberModel::exponent_mark(char c) {
    if (c != 'e' && c != 'E') return Verdict::done;
    phase_ = Phase::exponent_sign;
    return Verdict::more;
}

}  // namespace wsbridge
