#include "io/upgrade.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>

namespace wsbridge {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// As much as the WebSocket layer itself accepts for a request head.
constexpr std::size_t REQUEST_HEAD_BYTES = 8192;
constexpr std::size_t READ_PIECE_BYTES = 1024;

struct UpgradeRequest {
    beast::flat_buffer raw;  // every byte read, kept for the WebSocket layer
    http::request_parser<http::empty_body> parser;
    bool complete = false;   // false: the head did not parse; the layer answers it
};

// Reads the request head and keeps the raw bytes, so that the WebSocket layer
// can take the same bytes (and any that came after them) as if it had read
// them itself. Parses what `request.raw` already holds first.
net::awaitable<Result<void>> read_request_head(ClientStream& client, UpgradeRequest& request) {
    request.parser.header_limit(REQUEST_HEAD_BYTES);
    std::size_t parsed = 0;
    for (;;) {
        boost::system::error_code parse_ec;
        while (!parse_ec && !request.parser.is_header_done() && parsed < request.raw.size()) {
            auto unparsed = request.raw.data() + parsed;
            parsed += request.parser.put(unparsed, parse_ec);
        }
        if (request.parser.is_header_done()) {
            request.complete = true;
            co_return Result<void>{};
        }
        if (parse_ec && parse_ec != http::error::need_more) co_return Result<void>{};
        auto [ec, n] = co_await client.async_read_some(request.raw.prepare(READ_PIECE_BYTES), use_nothrow);
        if (ec) co_return ErrorChain::from(ec);
        request.raw.commit(n);
    }
}

ForwardingHeaders forwarding_headers(const UpgradeRequest& request) {
    ForwardingHeaders headers;
    const auto& head = request.parser.get();
    auto values = [&](std::string_view name, std::vector<std::string>& into) {
        for (auto [it, end] = head.equal_range(name); it != end; ++it)
            into.emplace_back(it->value().data(), it->value().size());
    };
    values("X-Forwarded-For", headers.x_forwarded_for);
    values("Forwarded", headers.forwarded);
    return headers;
}

std::string refusal_response(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                       std::string_view(reason.data(), reason.size()));
}

net::awaitable<HandshakeStep<void>> refuse(ClientStream& client, const HttpRefusal& refusal) {
    if (refusal.status == 0)
        co_return HandshakeFailure{refusal.result,
                                   ErrorChain(fmt::format("closed without an answer: {}", refusal.why))};
    auto response = refusal_response(refusal.status);
    co_await net::async_write(client, net::buffer(response), use_nothrow);
    boost::system::error_code ignored;
    client.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    co_return HandshakeFailure{refusal.result,
                               ErrorChain(fmt::format("refused with HTTP {}: {}", refusal.status, refusal.why))};
}

std::optional<HttpRefusal> screen_origin(const Controls& controls, const UpgradeRequest& request) {
    if (controls.origins.empty()) return std::nullopt;
    const auto& head = request.parser.get();
    auto field = head.find(http::field::origin);
    std::optional<std::string_view> origin;
    if (field != head.end()) origin = std::string_view(field->value().data(), field->value().size());
    if (controls.origins.allows(origin)) return std::nullopt;
    if (!origin) return HttpRefusal{403, "no Origin header", HandshakeResult::origin};
    return HttpRefusal{403, fmt::format("origin {:?} is not allowed", *origin), HandshakeResult::origin};
}

}  // namespace

net::awaitable<HandshakeStep<void>> accept_upgrade(WebSocket& ws, const Controls& controls, UpgradeGate gate,
                                                   const std::string& label) {
    auto context = [&](ErrorChain error) {
        return HandshakeFailure{HandshakeResult::closed_early,
                                std::move(error).context(fmt::format("[{}] websocket handshake", label))};
    };
    std::optional<HttpRefusal> refusal;
    bool decided = false;
    if (!gate.needs_head && gate.already_read.empty() && !controls.screens_upgrade()) {
        refusal = gate.admit(nullptr);
        decided = true;
        if (!refusal) {
            auto [ec] = co_await ws.async_accept(use_nothrow);
            if (ec) co_return context(ErrorChain::from(ec));
            co_return HandshakeStep<void>{};
        }
    }

    UpgradeRequest request;
    auto seed = request.raw.prepare(gate.already_read.size());
    request.raw.commit(net::buffer_copy(seed, net::buffer(gate.already_read)));
    auto read = co_await read_request_head(ws.next_layer(), request);
    if (!read) co_return context(std::move(read).error());
    if (!decided) {
        if (request.complete) refusal = screen_origin(controls, request);
        if (!refusal) {
            auto headers = request.complete ? std::optional(forwarding_headers(request)) : std::nullopt;
            refusal = gate.admit(headers ? &*headers : nullptr);
        }
    }
    if (refusal) co_return co_await refuse(ws.next_layer(), *refusal);
    // A head that did not parse goes to the layer too, which answers it as it
    // answers any bad request.
    auto [ec] = co_await ws.async_accept(request.raw.data(), use_nothrow);
    if (ec) co_return context(ErrorChain::from(ec));
    co_return HandshakeStep<void>{};
}

}  // namespace wsbridge
