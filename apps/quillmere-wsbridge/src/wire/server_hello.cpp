/*
 * Builds the handshake reply and renders it as JSON by hand. The two factories fill in only the
 * fields their outcome has, and the renderer writes a key for each optional that is set, so a
 * caller adds the WebRTC and WebTransport offers to the struct before rendering.
 */
#include "wire/server_hello.hpp"

#include "base/json_escape.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace wsbridge {

namespace {

// The longest reply without its two strings' contents: reserving this plus the
// escaped strings makes the text fit in one allocation.
constexpr std::size_t LONGEST_FIXED_REPLY =
    std::string_view(R"({"v":4294967295,"ok":false,"ip":"","login_port":65535,"world_port":65535,"error":"","webrtc":true,)"
                     R"("webtransport":{"port":65535,"token":"0123456789abcdef0123456789abcdef",)"
                     R"("certificateHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}})")
        .size();

void append_webtransport(std::string& out, const WebTransportOffer& offer) {
    auto sink = std::back_inserter(out);
    // Doubled braces print one brace. The 02x applies to each joined byte and keeps its leading
    // zero: 0x0a gives "0a", so 16 bytes make 32 digits.
    fmt::format_to(sink, R"(,"webtransport":{{"port":{},"token":"{:02x}")", offer.port, fmt::join(offer.token, ""));
    if (offer.certificate_hash)
        fmt::format_to(sink, R"(,"certificateHash":"{:02x}")", fmt::join(*offer.certificate_hash, ""));
    out += '}';
}

}  // namespace

ServerHello ServerHello::ok(const IpAddress& ip, std::uint16_t login_port, std::uint16_t world_port) {
    ServerHello hello;
    hello.is_ok = true;
    hello.ip = ip.to_string();
    hello.login_port = login_port;
    hello.world_port = world_port;
    return hello;
}

ServerHello ServerHello::failure(std::string error) {
    // is_ok keeps its default of false.
    ServerHello hello;
    hello.error = std::move(error);
    return hello;
}

std::string ServerHello::to_json() const {
    std::string out;
    out.reserve(LONGEST_FIXED_REPLY + (ip ? escaped_size(*ip) : 0) + (error ? escaped_size(*error) : 0));
    // The iterator appends at the string's current end, so formatted writes and direct appends can
    // alternate.
    auto sink = std::back_inserter(out);

    fmt::format_to(sink, R"({{"v":{},"ok":{})", v, is_ok);
    if (ip) {
        out += R"(,"ip":)";
        append_quoted(out, *ip);
    }
    // Tests presence, not value: a port set to 0 is still written.
    if (login_port) fmt::format_to(sink, R"(,"login_port":{})", *login_port);
    if (world_port) fmt::format_to(sink, R"(,"world_port":{})", *world_port);
    if (error) {
        out += R"(,"error":)";
        append_quoted(out, *error);
    }
    if (offers_webrtc) out += R"(,"webrtc":true)";
    if (webtransport) append_webtransport(out, *webtransport);
    out += '}';
    return out;
}

}  // namespace wsbridge
