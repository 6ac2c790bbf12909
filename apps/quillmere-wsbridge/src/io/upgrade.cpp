/*
 * Reads a client's upgrade request ahead of the WebSocket layer, then either completes the upgrade
 * or answers it with a plain HTTP refusal. Bytes gather in one buffer that parsing never consumes,
 * so the same bytes can afterwards be replayed into the WebSocket accept. The header getters serve
 * decisions made between read() and accept_upgrade() or refuse_upgrade().
 */
#include "io/upgrade.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

namespace wsbridge {

namespace {

namespace http = boost::beast::http;

// As much as the WebSocket layer itself accepts for a request head.
constexpr std::size_t REQUEST_HEAD_BYTES = 8192;
constexpr std::size_t READ_PIECE_BYTES = 1024;

std::string refusal_response(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                       std::string_view(reason.data(), reason.size()));
}

}  // namespace

// Copies the early bytes, so the caller's storage need not outlive the call; with none, read()
// goes straight to the stream.
UpgradeRequest::UpgradeRequest(std::string_view already_read) {
    parser_.header_limit(REQUEST_HEAD_BYTES);
    auto seed = raw_.prepare(already_read.size());
    raw_.commit(net::buffer_copy(seed, net::buffer(already_read)));
}

net::awaitable<Result<void>> UpgradeRequest::read(ClientStream& client) {
    std::size_t parsed = 0;
    for (;;) {
        boost::system::error_code parse_ec;
        // `parsed` counts what the parser has taken, and the rest is offered again once more
        // arrives: a 1500-byte head may come as 1024 bytes, end in need_more, then finish with the
        // other 476.
        while (!parse_ec && !parser_.is_header_done() && parsed < raw_.size()) {
            auto unparsed = raw_.data() + parsed;
            parsed += parser_.put(unparsed, parse_ec);
        }
        if (parser_.is_header_done()) {
            parsed_ = true;
            co_return Result<void>{};
        }
        // A malformed or oversized head still returns success, with parsed_ left false.
        if (parse_ec && parse_ec != http::error::need_more) co_return Result<void>{};
        auto [ec, n] = co_await client.async_read_some(raw_.prepare(READ_PIECE_BYTES), use_nothrow);
        if (ec) co_return ErrorChain::from(ec);
        raw_.commit(n);
    }
}

std::optional<std::string_view> UpgradeRequest::origin() const {
    const auto& head = parser_.get();
    auto field = head.find(http::field::origin);
    if (field == head.end()) return std::nullopt;
    return std::string_view(field->value().data(), field->value().size());
}

// Repeated lines stay separate entries and comma lists are not split. The views last only as long
// as this request.
ForwardingHeaders UpgradeRequest::forwarding_headers() const {
    ForwardingHeaders headers;
    const auto& head = parser_.get();
    auto values = [&](std::string_view name, std::vector<std::string_view>& into) {
        for (auto [it, end] = head.equal_range(name); it != end; ++it)
            into.emplace_back(it->value().data(), it->value().size());
    };
    values("X-Forwarded-For", headers.x_forwarded_for);
    values("Forwarded", headers.forwarded);
    return headers;
}

net::awaitable<Result<void>> accept_upgrade(WebSocket& ws) {
    auto [ec] = co_await ws.async_accept(use_nothrow);
    if (ec) co_return ErrorChain::from(ec);
    co_return Result<void>{};
}

net::awaitable<Result<void>> accept_upgrade(WebSocket& ws, const UpgradeRequest& request) {
    auto [ec] = co_await ws.async_accept(request.bytes(), use_nothrow);
    if (ec) co_return ErrorChain::from(ec);
    co_return Result<void>{};
}

net::awaitable<HandshakeFailure> refuse_upgrade(ClientStream& client, const HttpRefusal& refusal) {
    if (refusal.status == 0)
        co_return HandshakeFailure{refusal.result,
                                   ErrorChain(fmt::format("closed without an answer: {}", refusal.why))};
    auto response = refusal_response(refusal.status);
    // A failed write changes nothing: the refusal is still what gets reported.
    co_await net::async_write(client, net::buffer(response), use_nothrow);
    boost::system::error_code ignored;
    // Closes only the sending side, after the response, so the client sees its end.
    client.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    co_return HandshakeFailure{refusal.result,
                               ErrorChain(fmt::format("refused with HTTP {}: {}", refusal.status, refusal.why))};
}

}  // namespace wsbridge
