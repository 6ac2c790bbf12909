// Feeds arbitrary text to the handshake reader and checks, beyond the
// sanitizers: every error ends with its position; every error makes a failure
// reply that is valid JSON carrying the message unchanged; the reader agrees
// with a plain document parse of the same text on what is a valid ClientHello;
// and the text fed in pieces reads exactly as the whole text does.
#include "wire/handshake.hpp"
#include "wire/server_hello.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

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

// The document keeps only the last of repeated keys, so they are counted on
// the event stream: whether a field's key occurs twice in the top-level object.
class RepeatedFieldFinder {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    bool found = false;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return ++depth_, true; }
    bool on_object_end(std::size_t, json::error_code&) { return --depth_, true; }
    bool on_array_begin(json::error_code&) { return ++depth_, true; }
    bool on_array_end(std::size_t, json::error_code&) { return --depth_, true; }
    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view last, std::size_t, json::error_code&) {
        if (depth_ != 1) return true;
        key_.append(last.data(), last.size());
        for (std::size_t i = 0; i < 4; ++i) {
            if (key_ != FIELDS[i]) continue;
            found = found || seen_[i];
            seen_[i] = true;
        }
        key_.clear();
        return true;
    }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
    bool on_double(double, json::string_view, json::error_code&) { return true; }
    bool on_bool(bool, json::error_code&) { return true; }
    bool on_null(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    static constexpr std::string_view FIELDS[4] = {"v", "host", "login_port", "world_port"};
    int depth_ = 0;
    bool seen_[4] = {};
    std::string key_;
};

bool repeats_a_field(std::string_view text, const json::parse_options& options) {
    json::basic_parser<RepeatedFieldFinder> parser(options);
    json::error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);
    return parser.handler().found;
}

void compare_with_reference(std::string_view text, const wsbridge::Result<ClientHello>& hello) {
    json::parse_options options;
    options.max_depth = 64;
    json::error_code ec;
    const json::value document = json::parse(text, ec, {}, options);
    const bool repeated = repeats_a_field(text, options);  // counted up to where reading stops
    const std::optional<ClientHello> expected = ec || repeated ? std::nullopt : reference_read(document);

    if (hello) {
        if (!expected || *expected != *hello) fail("accepted what the reference rejects or reads otherwise", text);
        return;
    }
    const std::string message = hello.error().message();  // error() returns a copy: keep no reference into it
    if (message.starts_with("duplicate field `") && !repeated) fail("reported a repeated field that is not", text);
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
