#include "wire/handshake.hpp"

#include "wire/json_error_text.hpp"
#include "base/json_escape.hpp"
#include "wire/json_stop_model.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <utility>

namespace wsbridge {

namespace {

namespace json = boost::json;

// Deep enough for any extension a client may carry in unknown keys, shallow
// enough that a value nested a million levels deep is an error, not a crash.
constexpr std::size_t MAX_DEPTH = 64;
static_assert(MAX_DEPTH <= 64, "HelloReader keeps one bit per nesting level in a 64-bit mask");

// What the value being read must be.
enum class Slot : std::uint8_t { v, host, login_port, world_port, hello, skip };

constexpr std::array<std::string_view, 4> FIELD_NAMES = {"v", "host", "login_port", "world_port"};
constexpr std::size_t LONGEST_FIELD_NAME = 10;  // "world_port"

// The array form lists the fields in declaration order.
constexpr std::array<Slot, 4> ARRAY_SLOTS = {Slot::v, Slot::host, Slot::login_port, Slot::world_port};

constexpr unsigned bit(Slot slot) {
    return 1u << static_cast<unsigned>(slot);
}

std::string_view field_name(Slot slot) {
    return FIELD_NAMES[static_cast<std::size_t>(slot)];
}

Slot field_for_key(std::string_view key) {
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i)
        if (key == FIELD_NAMES[i]) return static_cast<Slot>(i);
    return Slot::skip;
}

std::string_view expectation(Slot slot) {
    switch (slot) {
        case Slot::v:
            return "u32";
        case Slot::host:
            return "a string";
        case Slot::login_port:
        case Slot::world_port:
            return "u16";
        case Slot::hello:
            return "struct ClientHello";
        case Slot::skip:
            break;
    }
    return "any value";
}

std::uint64_t largest_value(Slot slot) {
    return slot == Slot::v ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint16_t>::max();
}

// The start of a value quoted in an error message, cut short so that a
// megabyte-long value cannot inflate the reply that carries the message.
class Excerpt {
public:
    void append(std::string_view part) {
        const std::size_t room = KEEP - std::min(KEEP, text_.size());
        text_.append(part.substr(0, room));
    }

    std::string take() {
        if (text_.size() > LIMIT) {
            std::size_t cut = LIMIT;
            while (cut > 0 && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
            text_.resize(cut);
            text_ += "...";
        }
        return std::exchange(text_, {});
    }

private:
    static constexpr std::size_t LIMIT = 64;
    static constexpr std::size_t KEEP = LIMIT + 1;  // one byte more tells that the value was longer
    std::string text_;
};

// The handler of the streaming JSON parser: it fills a ClientHello as the
// events arrive, in one pass and without building a document. Values below the
// top-level container belong to unknown keys and are only walked past.
class HelloReader {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    ClientHello take_hello() && { return std::move(hello_); }
    void set_last_piece() { last_piece_ = true; }
    const std::string& error() const { return error_; }

    // Where the parser stands, for describing its own syntax errors.
    ParserPlace place() const {
        const bool inside_array = depth_ > 0 && (array_levels_ >> (depth_ - 1) & 1) != 0;
        return {inside_array, depth_ > 0 && !inside_array, after_key_};
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) { return begin_container(false, ec); }
    bool on_array_begin(json::error_code& ec) { return begin_container(true, ec); }

    bool on_object_end(std::size_t, json::error_code& ec) {
        if (--depth_ != 0) return true;
        for (Slot required : {Slot::v, Slot::host, Slot::login_port})
            if ((seen_ & bit(required)) == 0) return fail(fmt::format("missing field `{}`", field_name(required)), ec);
        return true;
    }

    bool on_array_end(std::size_t, json::error_code& ec) {
        if (--depth_ != 0 || elements_ >= 3) return true;
        return fail(fmt::format("invalid length {}, expected struct ClientHello with 4 elements", elements_), ec);
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1) collect_key(part);
        return true;
    }

    // A repeated field fails here, when its key is met, before its value is read.
    bool on_key(json::string_view last, std::size_t, json::error_code& ec) {
        after_key_ = true;
        if (depth_ != 1) return true;
        collect_key(last);
        const Slot field = key_too_long_ ? Slot::skip : field_for_key(key_);
        key_.clear();
        key_too_long_ = false;
        slot_ = field;
        if (field == Slot::skip) return true;
        if ((seen_ & bit(field)) != 0) return fail(fmt::format("duplicate field `{}`", field_name(field)), ec);
        seen_ |= bit(field);
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
        if (!begin_scalar(false, ec)) return false;
        collect_string(part);
        return true;
    }

    bool on_string(json::string_view last, std::size_t, json::error_code& ec) {
        if (!begin_scalar(true, ec)) return false;
        in_scalar_ = false;
        collect_string(last);
        const Slot slot = current_slot();
        if (slot == Slot::host || slot == Slot::skip) return true;
        std::string quoted = "string ";
        append_quoted(quoted, excerpt_.take());
        return fail_type(quoted, ec);
    }

    bool on_number_part(json::string_view part, json::error_code& ec) {
        if (!begin_scalar(false, ec)) return false;
        collect_number(part);
        return true;
    }

    bool on_int64(std::int64_t value, json::string_view last, json::error_code& ec) {
        if (!finish_number(last, ec)) return false;
        // "-0" arrives as 0: its sign alone makes it no unsigned integer.
        if (value < 0 || number_negative_) return take_integer(std::nullopt, ec);
        return take_integer(static_cast<std::uint64_t>(value), ec);
    }

    bool on_uint64(std::uint64_t value, json::string_view last, json::error_code& ec) {
        return finish_number(last, ec) && take_integer(value, ec);
    }

    // Fractions and exponents arrive here, but so do integers too large for 64
    // bits: those are out of range rather than of the wrong type.
    bool on_double(double, json::string_view last, json::error_code& ec) {
        if (!finish_number(last, ec)) return false;
        if (number_has_fraction_) return take_fraction(ec);
        return take_integer(std::nullopt, ec);
    }

    bool on_bool(bool value, json::error_code& ec) {
        if (!begin_value(ec)) return false;
        return current_slot() == Slot::skip || fail_type(value ? "boolean `true`" : "boolean `false`", ec);
    }

    bool on_null(json::error_code& ec) {
        if (!begin_value(ec)) return false;
        const Slot slot = current_slot();
        return slot == Slot::skip || slot == Slot::world_port || fail_type("null", ec);  // null: world_port absent
    }

    // Comments are not enabled; the parser still requires these.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // The slot of the value being read: the top-level container, a field of
    // it, or something inside an unknown field.
    Slot current_slot() const {
        if (depth_ == 0) return Slot::hello;
        return depth_ == 1 ? slot_ : Slot::skip;
    }

    // Called as each value starts. In the array form the position picks the
    // field; in the object form the key already has.
    bool begin_value(json::error_code& ec) {
        after_key_ = false;
        if (depth_ != 1 || !top_is_array_) return true;
        if (elements_ == ARRAY_SLOTS.size()) return fail("trailing characters", ec);
        slot_ = ARRAY_SLOTS[elements_++];
        return true;
    }

    // Strings and numbers may arrive in parts. A part cut off by the end of a
    // piece says nothing about the whole message, so an element past the
    // fourth fails at its last part, or at any part of the final piece. (Where
    // a string's parts fall in the whole message, the reader's StringModel
    // knows.)
    bool begin_scalar(bool complete, json::error_code& ec) {
        if (!in_scalar_) {
            in_scalar_ = true;
            after_key_ = false;
            extra_element_ = depth_ == 1 && top_is_array_ && elements_ == ARRAY_SLOTS.size();
            if (extra_element_)
                slot_ = Slot::skip;
            else if (depth_ == 1 && top_is_array_)
                slot_ = ARRAY_SLOTS[elements_++];
        }
        if (extra_element_ && (complete || last_piece_)) return fail("trailing characters", ec);
        return true;
    }

    bool begin_container(bool is_array, json::error_code& ec) {
        if (!begin_value(ec)) return false;
        switch (current_slot()) {
            case Slot::hello:
                top_is_array_ = is_array;
                break;
            case Slot::skip:
                break;
            default:
                return fail_type(is_array ? "sequence" : "map", ec);
        }
        const std::uint64_t level = std::uint64_t{1} << depth_;
        array_levels_ = is_array ? array_levels_ | level : array_levels_ & ~level;
        ++depth_;
        return true;
    }

    // Only a key short enough to name a field is worth keeping.
    void collect_key(json::string_view part) {
        if (key_too_long_ || key_.size() + part.size() > LONGEST_FIELD_NAME)
            key_too_long_ = true;
        else
            key_.append(part.data(), part.size());
    }

    void collect_string(json::string_view part) {
        switch (current_slot()) {
            case Slot::host:
                hello_.host.append(part.data(), part.size());
                break;
            case Slot::skip:
                break;
            default:
                excerpt_.append({part.data(), part.size()});
                break;
        }
    }

    void collect_number(json::string_view part) {
        if (current_slot() == Slot::skip) return;
        const std::string_view text(part.data(), part.size());
        if (!number_started_ && !text.empty()) number_negative_ = text.front() == '-';
        number_started_ = number_started_ || !text.empty();
        number_has_fraction_ = number_has_fraction_ || text.find_first_of(".eE") != std::string_view::npos;
        excerpt_.append(text);
    }

    bool finish_number(json::string_view last, json::error_code& ec) {
        if (!begin_scalar(true, ec)) return false;
        in_scalar_ = false;
        collect_number(last);
        return true;
    }

    // `value` is empty for a negative integer or one beyond 64 bits.
    bool take_integer(std::optional<std::uint64_t> value, json::error_code& ec) {
        const Slot slot = current_slot();
        const std::string text = end_number();
        switch (slot) {
            case Slot::skip:
                return true;
            case Slot::host:
            case Slot::hello:
                return fail_type(fmt::format("integer `{}`", text), ec);
            default:
                break;
        }
        if (!value || *value > largest_value(slot))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", text, expectation(slot)), ec);
        store_integer(slot, *value);
        return true;
    }

    bool take_fraction(json::error_code& ec) {
        const Slot slot = current_slot();
        const std::string text = end_number();
        return slot == Slot::skip || fail_type(fmt::format("floating point `{}`", text), ec);
    }

    std::string end_number() {
        number_started_ = number_negative_ = number_has_fraction_ = false;
        return excerpt_.take();
    }

    void store_integer(Slot slot, std::uint64_t value) {
        switch (slot) {
            case Slot::v:
                hello_.v = static_cast<std::uint32_t>(value);
                break;
            case Slot::login_port:
                hello_.login_port = static_cast<std::uint16_t>(value);
                break;
            case Slot::world_port:
                hello_.world_port = static_cast<std::uint16_t>(value);
                break;
            default:
                break;
        }
    }

    bool fail_type(std::string_view unexpected, json::error_code& ec) {
        return fail(fmt::format("invalid type: {}, expected {}", unexpected, expectation(current_slot())), ec);
    }

    // The parser stops at once; the message is read back through error().
    bool fail(std::string message, json::error_code& ec) {
        error_ = std::move(message);
        ec = json::error::exception;  // any code will do: it only has to be an error
        return false;
    }

    ClientHello hello_;
    std::string error_;

    std::size_t depth_ = 0;           // containers open around the current event
    std::uint64_t array_levels_ = 0;  // bit d: the container at depth d + 1 is an array
    bool after_key_ = false;          // a key was read and its value has not started

    bool top_is_array_ = false;
    Slot slot_ = Slot::skip;  // the field the next top-level member or element fills
    unsigned seen_ = 0;       // fields met so far in the object form
    unsigned elements_ = 0;   // elements met so far in the array form

    std::string key_;
    bool key_too_long_ = false;

    bool in_scalar_ = false;  // a string or number arrives in parts
    bool extra_element_ = false;  // ... as an element past the fourth
    bool last_piece_ = false;     // the parser reads the message's last piece
    bool number_started_ = false;
    bool number_negative_ = false;
    bool number_has_fraction_ = false;
    Excerpt excerpt_;
};

}  // namespace

// The streaming parser reads the pieces as they come and fills the ClientHello.
// Where it stops can depend on the pieces, so a model of reading the whole
// message follows it at a short distance and has the last word on where and
// why reading stops: it replays what depends on the pieces (strings, literals,
// the shortcut for numbers), tracks the line, column and surroundings the
// wording needs, and takes the parser's word for everything else.
class ClientHelloReader::Impl {
public:
    Impl() : parser_(parse_options()) {}

    Result<void> feed(std::string_view piece) {
        if (error_) return *error_;
        if (!parser_stop_ && !piece.empty()) write_to_parser(piece, false);
        while (!piece.empty() && !error_) {
            const std::string_view chunk = piece.substr(0, FEED_CHUNK);
            piece.remove_prefix(chunk.size());
            window_.append(chunk);
            follow();
            window_.drop_before(position_);
        }
        if (error_) return *error_;
        return {};
    }

    Result<ClientHello> finish() {
        if (!error_) {
            if (!parser_stop_) {
                parser_.handler().set_last_piece();
                write_to_parser({}, true);
            }
            window_.end();
            follow();
        }
        if (error_) return *error_;
        return std::move(parser_.handler()).take_hello();
    }

    std::size_t buffered_bytes() const { return window_.buffered(); }

private:
    static json::parse_options parse_options() {
        json::parse_options options;
        options.max_depth = MAX_DEPTH;
        return options;
    }

    void write_to_parser(std::string_view piece, bool last) {
        json::error_code ec;
        const std::size_t used = parser_.write_some(!last, piece.empty() ? "" : piece.data(), piece.size(), ec);
        const HelloReader& reader = parser_.handler();
        if (ec)
            parser_stop_ = ParserStop{parsed_ + used, ec, reader.error(), reader.place()};
        else if (used != piece.size())  // a complete value, then more than whitespace
            parser_stop_ = ParserStop{parsed_ + used, {}, "trailing characters", reader.place()};
        parsed_ += used;
    }

    // Moves the model on as far as its look-ahead allows, or to the stop.
    void follow() {
        const std::size_t received = window_.received();
        const std::size_t ready = window_.ended() ? received : received - std::min(received, LOOKAHEAD);
        while (!error_ && (position_ < ready || window_.ended())) {
            if (string_) {
                follow_string();
                continue;
            }
            if (number_) {
                const NumberModel::Verdict verdict = number_->step(window_, position_);
                if (verdict == NumberModel::Verdict::out_of_range) return stop_at(position_, "number out of range");
                if (verdict == NumberModel::Verdict::done) number_.reset();
            }
            if (parser_stop_ && parser_stop_->offset == position_) return take_parser_stop();
            if (position_ == received) return;  // the whole message read
            read_outside_strings();
        }
    }

    void read_outside_strings() {
        const char c = window_.at(position_);
        switch (c) {
            case '"':
                string_.emplace(depth_ == 1 && top_is_array_ && top_commas_ == ARRAY_SLOTS.size());
                break;
            case '{':
            case '[':
                if (depth_ == 0) top_is_array_ = c == '[';
                ++depth_;
                break;
            case '}':
            case ']':
                depth_ -= depth_ > 0 ? 1 : 0;
                break;
            case ',':
                if (depth_ == 1 && top_is_array_) ++top_commas_;
                break;
            default:
                break;
        }
        const TextCursor before = cursor_;
        cursor_.advance(c);
        if (!before.in_token() && cursor_.in_token()) {
            token_start_ = position_;
            token_cursor_ = before;
            if (c == '-' || is_digit(c)) number_ = NumberModel::start(window_, position_);
        }
        ++position_;
    }

    void follow_string() {
        const StringModel::Step step = string_->step(window_, position_);
        if (!step.stop) return advance_to(step.next);
        const StringStop& stop = *step.stop;
        switch (stop.kind) {
            case StringStop::Kind::closed:
                advance_to(stop.offset);
                // The parser can only have stopped here, at the closing quote,
                // for what the handler made of the string.
                if (parser_stop_ && parser_stop_->offset <= stop.offset) return take_parser_stop();
                string_.reset();
                advance_to(stop.offset + 1);
                return;
            case StringStop::Kind::extra_element:
                return stop_at(stop.offset, "trailing characters");
            case StringStop::Kind::error:
                break;
        }
        // The parser cannot get past a string the whole-message reading rejects,
        // so its handler still stands where it did inside the string.
        const ParserPlace place = parser_stop_ ? parser_stop_->place : parser_.handler().place();
        const TextCursor at = cursor_at(stop.offset);
        stop_at(stop.offset, describe_parser_error(stop.ec, at, byte_at(stop.offset), place, MAX_DEPTH));
    }

    // The parser's stop stands, except inside a literal: reading the whole
    // message checks a literal with four or more bytes at hand in one go and
    // stops at its first byte, where in pieces it may go letter by letter.
    void take_parser_stop() {
        const ParserStop& stop = *parser_stop_;
        std::size_t offset = stop.offset;
        TextCursor at = cursor_;
        std::optional<char> next = byte_at(offset);
        if (cursor_.string_state() == StringState::outside && cursor_.in_token()) {
            const char first = cursor_.token_first();
            const std::size_t length = first == 'f' ? 5 : (first == 't' || first == 'n') ? 4 : 0;
            if (token_start_ < offset && offset < token_start_ + length &&
                window_.received() >= token_start_ + length) {
                offset = token_start_;
                at = token_cursor_;
                next = first;
            }
        }
        std::string description =
            stop.message.empty() ? describe_parser_error(stop.ec, at, next, stop.place, MAX_DEPTH) : stop.message;
        error_ = ErrorChain(std::move(description) + position_suffix(at));
    }

    void stop_at(std::size_t offset, std::string description) {
        error_ = ErrorChain(std::move(description) + position_suffix(cursor_at(offset)));
    }

    TextCursor cursor_at(std::size_t offset) const {
        TextCursor at = cursor_;
        for (std::size_t i = position_; i < offset; ++i) at.advance(window_.at(i));
        return at;
    }

    std::optional<char> byte_at(std::size_t offset) const {
        if (offset >= window_.received()) return std::nullopt;
        return window_.at(offset);
    }

    void advance_to(std::size_t offset) {
        for (; position_ < offset; ++position_) cursor_.advance(window_.at(position_));
    }

    json::basic_parser<HelloReader> parser_;
    std::size_t parsed_ = 0;  // bytes the parser has taken
    std::optional<ParserStop> parser_stop_;

    Window window_;
    std::size_t position_ = 0;  // how far the model has read
    TextCursor cursor_;
    std::size_t depth_ = 0;
    bool top_is_array_ = false;
    std::size_t top_commas_ = 0;  // commas met directly inside a top-level array
    std::optional<StringModel> string_;
    std::optional<NumberModel> number_;
    std::size_t token_start_ = 0;  // where the number or literal being read starts
    TextCursor token_cursor_;       // ... and the cursor there

    std::optional<ErrorChain> error_;
};

ClientHelloReader::ClientHelloReader() : impl_(std::make_unique<Impl>()) {}
ClientHelloReader::~ClientHelloReader() = default;
ClientHelloReader::ClientHelloReader(ClientHelloReader&&) noexcept = default;
ClientHelloReader& ClientHelloReader::operator=(ClientHelloReader&&) noexcept = default;

Result<void> ClientHelloReader::feed(std::string_view piece) {
    return impl_->feed(piece);
}

Result<ClientHello> ClientHelloReader::finish() {
    return impl_->finish();
}

std::size_t ClientHelloReader::buffered_bytes() const {
    return impl_->buffered_bytes();
}

Result<ClientHello> parse_client_hello(std::string_view text) {
    ClientHelloReader reader;
    if (auto fed = reader.feed(text); !fed) return std::move(fed).error();
    return reader.finish();
}

namespace {

HandshakeFailure broken(HandshakeResult rule, std::string message) {
    return HandshakeFailure{rule, ErrorChain(std::move(message))};
}

HandshakeStep<void> check_fields(const ClientHello& hello) {
    if (hello.v != PROTOCOL_VERSION)
        return broken(HandshakeResult::version,
                      fmt::format("unsupported handshake version {} (server speaks v{})", hello.v, PROTOCOL_VERSION));
    if (hello.host.empty()) return broken(HandshakeResult::host, "handshake host is empty");
    if (hello.login_port == 0) return broken(HandshakeResult::ports, "handshake login_port must be non-zero");
    return {};
}

HandshakeStep<std::uint16_t> choose_world_port(const ClientHello& hello, std::int32_t offset) {
    if (hello.world_port) {
        if (*hello.world_port == hello.login_port)
            return broken(HandshakeResult::ports,
                          fmt::format("handshake login_port and world_port must differ (got {} for both)",
                                      hello.login_port));
        return *hello.world_port;
    }
    // A signed 32-bit sum that wraps, as the offset's own type would. A derived
    // port may equal the login port (offset 0): only an announced one may not.
    auto derived = static_cast<std::int32_t>(static_cast<std::uint32_t>(hello.login_port) +
                                             static_cast<std::uint32_t>(offset));
    if (derived < 1 || derived > 65535)
        return broken(HandshakeResult::world_port_range,
                      fmt::format("derived world_port {} from login_port {} + offset {} is out of range", derived,
                                  hello.login_port, offset));
    return static_cast<std::uint16_t>(derived);
}

}  // namespace

HandshakeStep<RouteRequest> route_request(ClientHello hello, std::int32_t default_world_port_offset) {
    if (auto checked = check_fields(hello); !checked) return std::move(checked).error();
    auto world_port = choose_world_port(hello, default_world_port_offset);
    if (!world_port) return std::move(world_port).error();
    return RouteRequest{std::move(hello.host), hello.login_port, *world_port};
}

}  // namespace wsbridge
