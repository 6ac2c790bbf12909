#include "io/websocket_path.hpp"

#include "base/logger.hpp"
#include "io/datagram_burst.hpp"
#include "io/message_limits.hpp"
#include "io/net_address.hpp"
#include "io/rejection.hpp"
#include "io/relay_guard.hpp"
#include "io/to_server.hpp"

#include <boost/beast/websocket.hpp>

#include <algorithm>

namespace wsbridge {

namespace {

using logging::log;

// Tells the client stream, while a burst is written, whether another message
// of the burst follows the one being written; cleared however the writes end,
// so that no later write is held back.
class MoreFollows {
public:
    explicit MoreFollows(ClientStream& stream) : stream_(stream) {}
    ~MoreFollows() { stream_.set_more_follows(false); }
    MoreFollows(const MoreFollows&) = delete;
    MoreFollows& operator=(const MoreFollows&) = delete;
    void set(bool more) { stream_.set_more_follows(more); }

private:
    ClientStream& stream_;
};

}  // namespace

WebSocketPath::WebSocketPath(WebSocket& ws, RelayGuard& guard) : ws_(ws), guard_(guard) {
    ws_.next_layer().read_ahead_when_busy();
}

bool WebSocketPath::take_text(std::span<const std::uint8_t>) {
    return false;
}

// Client to server: one binary message, one datagram.
net::awaitable<Result<void>> WebSocketPath::receive(ToServer& to_server) {
    const auto& label = guard_.label();
    std::vector<std::uint8_t> message;  // reused: it keeps its size, at most the longest message
    for (;;) {
        auto [read_ec, message_size] = co_await read_message_keeping(ws_, message, longest_message_);
        if (read_ec == websocket::error::closed) {
            log().debug("[{}] received ws close", label);
            co_return Result<void>{};
        }
        // The end of the TCP stream without a Close lands here too, as an
        // error: a client that vanished (a crash, a cut network, a proxy that
        // dropped it) is told apart from an orderly close in the closing line.
        if (read_ec) co_return ErrorChain::from(read_ec).context(fmt::format("[{}] ws read", label));
        auto kept = std::span<const std::uint8_t>(message).first(std::min(message_size, message.size()));
        if (!ws_.got_binary()) {
            if (take_text(kept)) continue;
            co_return ErrorChain(
                fmt::format("[{}] post-handshake non-binary ws frame is not part of the protocol", label));
        }
        if (auto forwarded = co_await to_server.forward(kept, message_size, ClientPath::websocket); !forwarded)
            co_return forwarded;
    }
}

net::awaitable<Result<void>> WebSocketPath::ready_for_server(UdpSocket& udp, bool datagrams_may_wait) {
    if (datagrams_may_wait) co_return Result<void>{};
    auto [wait_ec] = co_await udp.async_wait(UdpSocket::wait_read, use_nothrow);
    if (wait_ec) co_return ErrorChain::from(wait_ec).context(fmt::format("[{}] udp recv_from", guard_.label()));
    co_return Result<void>{};
}

// Writes a burst's messages, one binary message per datagram, in order. All
// but the last are marked as followed by more, so that the burst leaves in as
// few segments as it fills.
net::awaitable<Result<void>> WebSocketPath::send(DatagramBurst& burst) {
    const auto& messages = burst.messages();
    MoreFollows more(ws_.next_layer());
    for (const auto& message : messages) {
        more.set(&message != &messages.back());
        auto bytes = burst.bytes_of(message);
        auto [send_ec, sent] = co_await ws_.async_write(net::buffer(bytes.data(), bytes.size()), use_nothrow);
        if (send_ec) co_return ErrorChain::from(send_ec).context(fmt::format("[{}] ws send", guard_.label()));
        guard_.saw_datagram(metrics::Direction::to_client, message.payload_size());
        log().trace("[{}] udp→ws {} bytes ← {}", guard_.label(), message.payload_size(), message.source);
    }
    co_return Result<void>{};
}

net::awaitable<Result<void>> WebSocketPath::send_text(const std::string& text, std::string_view what) {
    ws_.text(true);
    auto [send_ec, sent] = co_await ws_.async_write(net::buffer(text), use_nothrow);
    ws_.binary(true);
    if (send_ec) co_return ErrorChain::from(send_ec).context(fmt::format("[{}] ws send {}", guard_.label(), what));
    co_return Result<void>{};
}

net::awaitable<void> WebSocketPath::go_away(std::string_view reason) {
    co_await send_close_without_waiting(ws_, websocket::close_code::going_away, reason);
}

}  // namespace wsbridge
