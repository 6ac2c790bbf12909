#include "wire/handshake.hpp"

#include "base/json_escape.hpp"
#include "wire/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <utility>

namespace wsbridge {

namespace {

// Deep enough for any extension a client may carry in unknown keys, shallow
// enough that a value nested a million levels deep is an error, not a crash.
constexpr std::size_t MAX_DEPTH = 64;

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
    static constexpr std::size_t LIMIT = 64;
    static constexpr std::size_t KEEP = LIMIT + 1;  // one byte more tells that the value was longer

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
    std::string text_;
};

static_assert(JsonNumber::NUMBER_TEXT_KEPT >= Excerpt::KEEP);

// Fills a ClientHello from the reader's events, in one pass and without
// building a document. Values below the top-level container belong to
// unknown keys and are only walked past.
class HelloBuilder final : public JsonHandler {
public:
    ClientHello take_hello() && { return std::move(hello_); }

    Refusal begin_container(bool is_array) override {
        if (auto extra = begin_value()) return extra;
        switch (current_slot()) {
            case Slot::hello:
                top_is_array_ = is_array;
                break;
            case Slot::skip:
                break;
            default:
                return type_error(is_array ? "sequence" : "map");
        }
        ++depth_;
        return {};
    }

    Refusal end_container(bool is_array) override {
        if (--depth_ != 0) return {};
        if (is_array) {
            if (elements_ >= 3) return {};
            return fmt::format("invalid length {}, expected struct ClientHello with 4 elements", elements_);
        }
        for (Slot required : {Slot::v, Slot::host, Slot::login_port})
            if ((seen_ & bit(required)) == 0) return fmt::format("missing field `{}`", field_name(required));
        return {};
    }

    Refusal begin_string(bool is_key) override {
        in_key_ = is_key;
        if (is_key) return {};
        return begin_value();
    }

    void string_part(std::string_view part) override {
        if (in_key_) {
            if (depth_ == 1) collect_key(part);
            return;
        }
        switch (current_slot()) {
            case Slot::host:
                hello_.host.append(part);
                break;
            case Slot::skip:
                break;
            default:
                excerpt_.append(part);
                break;
        }
    }

    // A repeated field fails here, when its key is met, before its value is read.
    Refusal end_string() override {
        if (in_key_) {
            in_key_ = false;
            return end_key();
        }
        const Slot slot = current_slot();
        if (slot == Slot::host || slot == Slot::skip) return {};
        std::string quoted = "string ";
        append_quoted(quoted, excerpt_.take());
        return type_error(quoted);
    }

    Refusal number(const JsonNumber& number) override {
        if (auto extra = begin_value()) return extra;
        const Slot slot = current_slot();
        if (slot == Slot::skip) return {};
        excerpt_.append(number.text);
        const std::string text = excerpt_.take();
        if (!number.integer) return type_error(fmt::format("floating point `{}`", text));
        if (slot == Slot::host || slot == Slot::hello) return type_error(fmt::format("integer `{}`", text));
        // "-0" is no unsigned integer either: its sign alone rules it out.
        if (!number.value || *number.value > largest_value(slot))
            return fmt::format("invalid value: integer `{}`, expected {}", text, expectation(slot));
        store_integer(slot, *number.value);
        return {};
    }

    Refusal literal(JsonLiteral literal) override {
        if (auto extra = begin_value()) return extra;
        const Slot slot = current_slot();
        if (slot == Slot::skip) return {};
        switch (literal) {
            case JsonLiteral::null:
                if (slot == Slot::world_port) return {};  // null: world_port absent
                return type_error("null");
            case JsonLiteral::true_:
                return type_error("boolean `true`");
            case JsonLiteral::false_:
                break;
        }
        return type_error("boolean `false`");
    }

private:
    // The slot of the value being read: the top-level container, a field of
    // it, or something inside an unknown field.
    Slot current_slot() const {
        if (depth_ == 0) return Slot::hello;
        return depth_ == 1 ? slot_ : Slot::skip;
    }

    // As each value starts: in the array form the position picks the field
    // (in the object form the key already has), and an element past the
    // fourth is refused.
    Refusal begin_value() {
        if (depth_ != 1 || !top_is_array_) return {};
        if (elements_ == ARRAY_SLOTS.size()) {
            slot_ = Slot::skip;
            return "trailing characters";
        }
        slot_ = ARRAY_SLOTS[elements_++];
        return {};
    }

    Refusal end_key() {
        if (depth_ != 1) return {};
        const Slot field = key_too_long_ ? Slot::skip : field_for_key(key_);
        key_.clear();
        key_too_long_ = false;
        slot_ = field;
        if (field == Slot::skip) return {};
        if ((seen_ & bit(field)) != 0) return fmt::format("duplicate field `{}`", field_name(field));
        seen_ |= bit(field);
        return {};
    }

    // Only a key short enough to name a field is worth keeping.
    void collect_key(std::string_view part) {
        if (key_too_long_ || key_.size() + part.size() > LONGEST_FIELD_NAME)
            key_too_long_ = true;
        else
            key_.append(part);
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

    std::string type_error(std::string_view unexpected) const {
        return fmt::format("invalid type: {}, expected {}", unexpected, expectation(current_slot()));
    }

    ClientHello hello_;
    std::size_t depth_ = 0;  // containers open around the current event
    bool top_is_array_ = false;
    Slot slot_ = Slot::skip;  // the field the current top-level member or element fills
    unsigned seen_ = 0;       // fields met so far in the object form
    unsigned elements_ = 0;   // elements met so far in the array form
    bool in_key_ = false;
    std::string key_;
    bool key_too_long_ = false;
    Excerpt excerpt_;
};

}  // namespace

class ClientHelloReader::Impl {
public:
    Result<void> feed(std::string_view piece) {
        if (auto error = reader_.feed(piece)) return ErrorChain(std::move(*error));
        return {};
    }

    Result<ClientHello> finish() {
        if (auto error = reader_.finish()) return ErrorChain(std::move(*error));
        return std::move(builder_).take_hello();
    }

    std::size_t buffered_bytes() const { return reader_.buffered_bytes(); }

private:
    HelloBuilder builder_;
    JsonReader reader_{builder_, MAX_DEPTH};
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
            return broken(
                HandshakeResult::ports,
                fmt::format("handshake login_port and world_port must differ (got {} for both)", hello.login_port));
        return *hello.world_port;
    }
    // A signed 32-bit sum that wraps, as the offset's own type would. A derived
    // port may equal the login port (offset 0): only an announced one may not.
    auto derived =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(hello.login_port) + static_cast<std::uint32_t>(offset));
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
