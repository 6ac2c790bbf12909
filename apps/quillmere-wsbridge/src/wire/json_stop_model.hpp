#pragma once

// Where reading the whole handshake message at once would stop, and why.
// Boost.JSON's basic_parser reports some errors at positions that depend on how
// the text is cut into pieces, while the bridge must report the same text at the
// same position whatever the cuts: the handshake reader follows the parser with
// these models of the whole-message reading and lets them have the last word.

#include "wire/json_error_text.hpp"

#include <boost/json/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsbridge {

// The bytes of the message from the model's position on, with the look-ahead
// the whole-message rules below need, and no more.
class Window {
public:
    void append(std::string_view bytes) { bytes_.append(bytes); }
    void end() { ended_ = true; }
    void drop_before(std::size_t offset) {
        bytes_.erase(0, std::min(bytes_.size(), offset - base_));
        base_ = std::max(base_, offset);
    }

    bool ended() const { return ended_; }
    std::size_t received() const { return base_ + bytes_.size(); }
    std::size_t buffered() const { return bytes_.capacity(); }
    char at(std::size_t offset) const { return bytes_[offset - base_]; }
    bool at_end(std::size_t offset) const { return ended_ && offset >= received(); }

    // `limit`, or the end of the message if that comes first. Asked only
    // within the look-ahead, where an end not yet seen lies beyond `limit`.
    std::size_t end_or(std::size_t limit) const { return ended_ ? std::min(limit, received()) : limit; }

private:
    std::string bytes_;
    std::size_t base_ = 0;  // the offset of bytes_[0] in the message
    bool ended_ = false;
};

// The most any rule below reads ahead of its position: a number's shortcut
// needs 33 bytes after the sign.
inline constexpr std::size_t LOOKAHEAD = 40;

// How much of the message a feed takes in at once: bounds the window whatever
// the size of the piece.
inline constexpr std::size_t FEED_CHUNK = 4096;

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Where and why reading a string stops, or that it ended at its closing quote.
struct StringStop {
    enum class Kind : std::uint8_t { closed, error, extra_element };
    Kind kind;
    std::size_t offset;
    boost::json::error_code ec;  // for an error
};

// How the parser reads a string when it holds the whole message: where it
// stops on a bad escape or bad UTF-8, and where it first hands part of the
// string to the handler. Fed in pieces, the parser reads strings in other
// steps (its unescape buffer restarts at each piece, an escape or a UTF-8
// sequence near the end of a piece takes a slower path) and so may stop
// elsewhere, though never on a string it would accept whole. This model
// replays the whole-message steps: one unescaped run up to the first escape,
// then the unescape buffer of BOOST_JSON_STACK_BUFFER_SIZE bytes, refilled
// when the input it was given runs out.
class StringModel {
public:
    // `extra_element`: the string is an element past the fourth, which fails
    // as soon as the handler sees any of it.
    explicit StringModel(bool extra_element) : extra_element_(extra_element) {}

    struct Step {
        std::size_t next = 0;
        std::optional<StringStop> stop;
    };

    // Reads on from `at`, the position after the opening quote or after the
    // previous step.
    Step step(const Window& w, std::size_t at);

private:
    enum class Mode : std::uint8_t { run, escape, buffered };

    std::optional<Step> hand_over(std::size_t offset);
    std::optional<Step> hand_over_pending(std::size_t offset);
    void refill(std::size_t at, std::size_t size);
    bool at_clip(const Window& w, std::size_t at) const;

    Step step_run(const Window& w, std::size_t at);
    Step step_escape(const Window& w, std::size_t at);
    Step step_unicode(const Window& w, std::size_t u);
    std::optional<Step> digit_by_digit(const Window& w, std::size_t& at, unsigned& value) const;
    Step step_unicode_at_once(const Window& w, std::size_t u);
    Step written(std::size_t next);
    Step step_buffered(const Window& w, std::size_t at);
    Step step_sequence(const Window& w, std::size_t at);

    bool extra_element_;
    Mode mode_ = Mode::run;
    bool pending_ = false;  // characters read that the handler has not seen
    std::size_t clip_ = 0;  // where the unescape buffer's input ends
};

// Whether the parser, holding the whole message, finds a number's exponent
// out of range. With 33 bytes left at a number it reads up to 16 fraction
// digits at once and keeps all of them, where digit by digit it keeps only
// what fits 53 bits; the digits kept shift the exponent's limit, so a long
// fraction with an exponent near -2^31 is out of range only when read with the
// whole message at hand. Any other outcome is the same either way.
class NumberModel {
public:
    // Starts at the number's first byte, with the look-ahead at hand; empty
    // when the shortcut is not taken or cannot matter.
    static std::optional<NumberModel> start(const Window& w, std::size_t at);

    enum class Verdict : std::uint8_t { more, done, out_of_range };

    // Reads the byte at `at`, or the end of the message; called for every
    // position in turn.
    Verdict step(const Window& w, std::size_t at);

private:
    enum class Phase : std::uint8_t { fraction, ignored_fraction, exponent_sign, exponent_first, exponent };

    Verdict exponent_mark(char c);

    Phase phase_ = Phase::fraction;
    std::size_t resume_ = 0;
    std::uint64_t mantissa_ = 0;
    int bias_ = 0;
    int exponent_ = 0;
    bool negative_exponent_ = false;
};

// Where the streaming parser stopped, in message offsets.
struct ParserStop {
    std::size_t offset = 0;
    boost::json::error_code ec;   // empty for the reader's own "trailing characters"
    std::string message;  // the handler's or the reader's own; empty for the grammar's
    ParserPlace place;
};

}  // namespace wsbridge
