// Feeds arbitrary text to the handshake reader and checks, beyond the
// sanitizers: every error ends with its position; every error makes a failure
// reply that is valid JSON carrying the message unchanged; the reader agrees
// with a plain document parse of the same text (Boost.JSON's) on what is JSON
// and on what is a valid ClientHello; and the text fed in pieces reads exactly
// as the whole text does.
#include "wire/handshake.hpp"
#include "wire/server_hello.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = boost::json;
using wsbridge::ClientHello;

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "handshake_fuzz: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool read_number(std::string_view& text, std::size_t& number) {
    std::size_t digits = 0;
    number = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        number = number * 10 + static_cast<std::size_t>(text[digits++] - '0');
    text.remove_prefix(digits);
    return digits > 0 && digits < 12;
}

// " at line {} column {}" closes every message, with a position inside the text.
void check_position(std::string_view message, std::string_view text) {
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string_view::npos) fail("no position", message);
    std::string_view rest = message.substr(at + 9);
    std::size_t line = 0;
    std::size_t column = 0;
    bool ok = read_number(rest, line);
    ok = ok && rest.starts_with(" column ");
    if (ok) rest.remove_prefix(8);
    ok = ok && read_number(rest, column) && rest.empty();
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (!ok || line < 1 || line > lines || column < 1 || column > text.size() + 1) fail("bad position", message);
}

// The message reaches the client inside the failure reply.
void check_failure_reply(const std::string& message) {
    const std::string reply = wsbridge::ServerHello::failure(message).to_json();
    json::error_code ec;
    const json::value parsed = json::parse(reply, ec);
    if (ec) fail("failure reply is not JSON", reply);
    const json::value* error = parsed.is_object() ? parsed.as_object().if_contains("error") : nullptr;
    if (error == nullptr || !error->is_string() || std::string_view(error->get_string()) != message)
        fail("failure reply lost the message", reply);
}

std::optional<std::uint64_t> as_unsigned(const json::value* value, std::uint64_t largest) {
    if (value == nullptr) return std::nullopt;
    if (value->is_uint64() && value->get_uint64() <= largest) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0 && static_cast<std::uint64_t>(value->get_int64()) <= largest)
        return static_cast<std::uint64_t>(value->get_int64());
    return std::nullopt;
}

// What a ClientHello is, read from a document instead of from the event stream.
// It cannot see repeated keys: the document keeps one of them.
std::optional<ClientHello> reference_read(const json::value& document) {
    const json::value* fields[4] = {};
    if (const json::object* object = document.if_object()) {
        fields[0] = object->if_contains("v");
        fields[1] = object->if_contains("host");
        fields[2] = object->if_contains("login_port");
        fields[3] = object->if_contains("world_port");
    } else if (const json::array* array = document.if_array()) {
        if (array->size() < 3 || array->size() > 4) return std::nullopt;
        for (std::size_t i = 0; i < array->size(); ++i) fields[i] = &(*array)[i];
    } else {
        return std::nullopt;
    }

    const auto v = as_unsigned(fields[0], 0xFFFFFFFF);
    const auto login_port = as_unsigned(fields[2], 0xFFFF);
    if (!v || !login_port || fields[1] == nullptr || !fields[1]->is_string()) return std::nullopt;
    ClientHello hello{static_cast<std::uint32_t>(*v), std::string(fields[1]->get_string()),
                      static_cast<std::uint16_t>(*login_port), std::nullopt};
    if (fields[3] != nullptr && !fields[3]->is_null()) {
        const auto world_port = as_unsigned(fields[3], 0xFFFF);
        if (!world_port) return std::nullopt;
        hello.world_port = static_cast<std::uint16_t>(*world_port);
    }
    return hello;
}

bool is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The document keeps only one of repeated keys, so they are looked for in the
// text: whether a field's key occurs twice in the top-level object. Strings
// and nesting are followed byte by byte; each key met directly inside the
// top-level object is unescaped by parsing it as a JSON string. Exact on a
// valid text, and on the part of any text before where reading stops.
bool repeats_a_field(std::string_view text) {
    static constexpr std::string_view FIELDS[4] = {"v", "host", "login_port", "world_port"};
    bool seen[4] = {};
    int depth = 0;
    bool top_is_object = false;
    bool key_due = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = i++;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            if (i >= text.size()) return false;
            if (depth != 1 || !top_is_object || !key_due) continue;
            key_due = false;
            json::error_code ec;
            const json::value key = json::parse(text.substr(start, i + 1 - start), ec);
            if (ec || !key.is_string()) continue;
            for (std::size_t f = 0; f < 4; ++f) {
                if (key.get_string() != FIELDS[f]) continue;
                if (seen[f]) return true;
                seen[f] = true;
            }
        } else if (c == '{' || c == '[') {
            if (depth == 0) top_is_object = c == '{';
            key_due = c == '{' && depth == 0;
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth <= 0) return false;
        } else if (c == ',' && depth == 1) {
            key_due = top_is_object;
        } else if (!is_whitespace(c) && depth == 1 && key_due) {
            return false;  // reading stops at a key that is no string
        }
    }
    return false;
}

// The reader's own refusals of valid JSON of the wrong shape.
bool is_shape_error(std::string_view message) {
    for (std::string_view start : {"missing field `", "duplicate field `",
                                   "invalid type: ", "invalid value: ", "invalid length ", "trailing characters at "})
        if (message.starts_with(start)) return true;
    return false;
}

void compare_with_reference(std::string_view text, const wsbridge::Result<ClientHello>& hello) {
    json::parse_options options;
    options.max_depth = 64;
    json::error_code ec;
    const json::value document = json::parse(text, ec, {}, options);
    const bool repeated = repeats_a_field(text);
    const std::optional<ClientHello> expected = ec || repeated ? std::nullopt : reference_read(document);

    if (hello) {
        if (!expected || *expected != *hello) fail("accepted what the reference rejects or reads otherwise", text);
        return;
    }
    const std::string message = hello.error().message();  // error() returns a copy: keep no reference into it
    if (message.starts_with("duplicate field `") && !repeated) fail("reported a repeated field that is not", text);
    // Valid JSON is refused only for its shape, never as bad JSON.
    if (!ec && !is_shape_error(message)) fail("rejected valid JSON as invalid", message);
    // The one rejection the reference cannot make: the signed zero "-0".
    if (expected && message.find("integer `-0`") == std::string::npos)
        fail("rejected what the reference accepts", message);
}

std::string outcome(const wsbridge::Result<ClientHello>& hello) {
    if (!hello) return "error: " + hello.error().alternate();
    return std::to_string(hello->v) + "|" + hello->host + "|" + std::to_string(hello->login_port) + "|" +
           (hello->world_port ? std::to_string(*hello->world_port) : "absent");
}

// Feeds `text` in pieces of the given lengths, cycling through them.
std::string read_in_pieces(std::string_view text, const std::vector<std::size_t>& lengths) {
    wsbridge::ClientHelloReader reader;
    for (std::size_t i = 0; !text.empty(); ++i) {
        const std::string_view piece = text.substr(0, lengths[i % lengths.size()]);
        text.remove_prefix(piece.size());
        if (auto fed = reader.feed(piece); !fed) return "error: " + fed.error().alternate();
    }
    return outcome(reader.finish());
}

// Cuts derived from the text itself, so that the fuzzer steers them too: two
// pieces split at a point the bytes choose, pieces as long as the bytes say
// (1 to 16), and pieces of one byte.
void compare_pieces_with_whole(std::string_view text, const wsbridge::Result<ClientHello>& hello) {
    const std::string whole = outcome(hello);
    std::size_t sum = 0;
    std::vector<std::size_t> lengths;
    for (char c : text) {
        sum += static_cast<unsigned char>(c);
        lengths.push_back(1 + (static_cast<unsigned char>(c) & 0x0F));
    }
    if (lengths.empty()) lengths.push_back(1);
    const std::vector<std::vector<std::size_t>> splits = {{sum % (text.size() + 1), text.size()}, lengths, {1}};
    for (const auto& split : splits) {
        const std::string pieces = read_in_pieces(text, split);
        if (pieces != whole) fail("pieces read otherwise than the whole text", whole + " / " + pieces);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto hello = wsbridge::parse_client_hello(text);
    if (!hello) {
        check_position(hello.error().message(), text);
        check_failure_reply(hello.error().message());
    }
    compare_with_reference(text, hello);
    compare_pieces_with_whole(text, hello);
    return 0;
}
