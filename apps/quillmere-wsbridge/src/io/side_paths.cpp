#include "io/side_paths.hpp"

#include "base/logger.hpp"
#include "io/datagram_burst.hpp"
#include "io/net_address.hpp"
#include "io/relay_guard.hpp"
#include "io/to_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace wsbridge {

namespace {

using logging::log;

// Whichever of two raced results came first.
template <class Variant>
Result<void> first_of(Variant first) {
    if (first.index() == 0) return std::get<0>(std::move(first));
    return std::get<1>(std::move(first));
}

std::string_view arrow_of(ClientPath path) {
    return path == ClientPath::data_channel ? "udp→channel" : "udp→webtransport";
}

}  // namespace

WebSocketAndSides::WebSocketAndSides(WebSocket& ws, RelayGuard& guard, std::vector<std::unique_ptr<SidePath>> sides)
    : WebSocketPath(ws, guard),
      sides_(std::move(sides)),
      reply_owed_(ws.get_executor()),
      side_arrival_(ws.get_executor()) {
    for (const auto& side : sides_) longest_message_ = std::max(longest_message_, side->longest_text());
}

// A text message is a side path's signalling, when one takes it: its reply
// is for the writing side, rung from its wait for the server.
bool WebSocketAndSides::take_text(std::span<const std::uint8_t> message) {
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    for (const auto& side : sides_) {
        auto reply = side->reply_to(text);
        if (!reply) continue;
        reply_ = std::move(reply);
        reply_owed_.ring();
        return true;
    }
    return false;
}

// Client to server on every path: the first to end ends all.
net::awaitable<Result<void>> WebSocketAndSides::receive(ToServer& to_server) {
    using namespace net::experimental::awaitable_operators;
    co_return first_of(co_await (WebSocketPath::receive(to_server) || receive_sides(to_server)));
}

// Client to server over the side paths: each message, one datagram. Whoever
// serves a side path fills its mailbox on this worker and rings; the wait
// ends when the relay does.
net::awaitable<Result<void>> WebSocketAndSides::receive_sides(ToServer& to_server) {
    for (const auto& side : sides_) side->mailbox().wake = [this] { side_arrival_.ring(); };
    struct Unhook {
        const std::vector<std::unique_ptr<SidePath>>& sides;
        ~Unhook() {
            for (const auto& side : sides) side->mailbox().wake = nullptr;
        }
    } unhook{sides_};
    for (;;) {
        bool took = false;
        for (const auto& side : sides_) {
            auto& inbox = side->mailbox().inbox;
            if (inbox.empty()) continue;
            took = true;
            const auto message = std::move(inbox.front());
            inbox.pop_front();
            if (auto forwarded = co_await to_server.forward(message, message.size(), side->path()); !forwarded)
                co_return forwarded;
        }
        if (!took && !co_await side_arrival_.wait()) co_return Result<void>{};
    }
}

// Waits for the server's datagrams, writing the reply to a signal when one is owed.
net::awaitable<Result<void>> WebSocketAndSides::ready_for_server(UdpSocket& udp, bool datagrams_may_wait) {
    using namespace net::experimental::awaitable_operators;
    for (;;) {
        if (reply_) {
            auto reply = std::move(*reply_);
            reply_.reset();
            if (auto sent = co_await send_text(reply, "webrtc reply"); !sent) co_return sent;
        }
        if (datagrams_may_wait) co_return Result<void>{};
        if (!awaits_text()) co_return co_await wait_for_server(udp);
        auto woke = co_await (udp.async_wait(UdpSocket::wait_read, use_nothrow) || reply_owed_.wait());
        if (woke.index() == 1) {
            if (std::get<1>(woke)) continue;
            // The relay is ending while this side waited.
            co_return ErrorChain::from(net::error::operation_aborted)
                .context(fmt::format("[{}] udp recv_from", guard_.label()));
        }
        auto [wait_ec] = std::get<0>(woke);
        if (wait_ec) co_return ErrorChain::from(wait_ec).context(fmt::format("[{}] udp recv_from", guard_.label()));
        co_return Result<void>{};
    }
}

// With no text still to come there is no reply to wait for besides the
// server's datagrams: the wait is the socket's alone, without a race.
net::awaitable<Result<void>> WebSocketAndSides::wait_for_server(UdpSocket& udp) {
    auto [wait_ec] = co_await udp.async_wait(UdpSocket::wait_read, use_nothrow);
    if (wait_ec) co_return ErrorChain::from(wait_ec).context(fmt::format("[{}] udp recv_from", guard_.label()));
    co_return Result<void>{};
}

bool WebSocketAndSides::awaits_text() const {
    return std::any_of(sides_.begin(), sides_.end(), [](const auto& side) { return side->awaits_text(); });
}

bool WebSocketAndSides::any_side_open() const {
    return std::any_of(sides_.begin(), sides_.end(),
                       [](const auto& side) { return side->mailbox().open.load(std::memory_order_relaxed); });
}

SidePath* WebSocketAndSides::side_for(std::size_t message_size) const {
    for (const auto& side : sides_)
        if (side->carries(message_size)) return side.get();
    return nullptr;
}

// Each message goes over the first side path that carries it, decided once
// (a path may close meanwhile on another thread); the rest keep their order
// over the WebSocket, after the side paths' share.
net::awaitable<Result<void>> WebSocketAndSides::send(DatagramBurst& burst) {
    if (!any_side_open()) co_return co_await WebSocketPath::send(burst);
    auto& messages = burst.messages();
    std::vector<SidePath*> chosen(messages.size());
    std::transform(messages.begin(), messages.end(), chosen.begin(),
                   [&](const DatagramBurst::Message& message) { return side_for(message.size); });
    if (std::all_of(chosen.begin(), chosen.end(), [](SidePath* side) { return side == nullptr; }))
        co_return co_await WebSocketPath::send(burst);
    for (const auto& side : sides_) send_over(*side, burst, chosen);
    std::vector<DatagramBurst::Message> for_websocket;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (chosen[i] == nullptr) for_websocket.push_back(messages[i]);
    if (for_websocket.empty()) co_return Result<void>{};
    messages = std::move(for_websocket);
    co_return co_await WebSocketPath::send(burst);
}

// Hands a side path the burst's messages chosen for it, in one call.
void WebSocketAndSides::send_over(SidePath& side, DatagramBurst& burst, const std::vector<SidePath*>& chosen) {
    std::vector<std::span<const std::uint8_t>> for_side;
    const auto& messages = burst.messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (chosen[i] != &side) continue;
        guard_.saw_datagram_over(side.path(), metrics::Direction::to_client, messages[i].payload_size());
        log().trace("[{}] {} {} bytes ← {}", guard_.label(), arrow_of(side.path()), messages[i].payload_size(),
                    messages[i].source);
        for_side.push_back(burst.bytes_of(messages[i]));
    }
    if (!for_side.empty()) side.send(for_side);
}

}  // namespace wsbridge
