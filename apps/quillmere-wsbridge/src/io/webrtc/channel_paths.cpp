#include "io/webrtc/channel_paths.hpp"

#include "base/logger.hpp"
#include "io/datagram_burst.hpp"
#include "io/net_address.hpp"
#include "io/relay_guard.hpp"
#include "io/to_server.hpp"
#include "io/webrtc/webrtc_endpoint.hpp"
#include "webrtc/webrtc_signal.hpp"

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

}  // namespace

WebSocketAndChannel::WebSocketAndChannel(WebSocket& ws, RelayGuard& guard, std::unique_ptr<WebRtcLink> link)
    : WebSocketPath(ws, guard),
      link_(std::move(link)),
      reply_owed_(ws.get_executor()),
      channel_arrival_(ws.get_executor()) {
    longest_message_ = std::max(DATAGRAM_MESSAGE_BYTES, MAX_SIGNAL_MESSAGE_BYTES);
}

// A text message is the WebRTC offer, when the connection may still make one:
// its reply is for the writing side, rung from its wait for the server.
bool WebSocketAndChannel::take_text(std::span<const std::uint8_t> message) {
    auto reply = link_->reply_to({reinterpret_cast<const char*>(message.data()), message.size()});
    if (!reply) return false;
    reply_ = std::move(reply);
    reply_owed_.ring();
    return true;
}

// Client to server on both paths: the first to end ends both.
net::awaitable<Result<void>> WebSocketAndChannel::receive(ToServer& to_server) {
    using namespace net::experimental::awaitable_operators;
    co_return first_of(co_await (WebSocketPath::receive(to_server) || receive_channel(to_server)));
}

// Client to server over the data channel: each message, one datagram. The
// peer connection, on this worker too, fills the mailbox and rings; the wait
// ends when the relay does.
net::awaitable<Result<void>> WebSocketAndChannel::receive_channel(ToServer& to_server) {
    auto& mailbox = link_->mailbox();
    mailbox.wake = [this] { channel_arrival_.ring(); };
    struct Unhook {
        ChannelMailbox& mailbox;
        ~Unhook() { mailbox.wake = nullptr; }
    } unhook{mailbox};
    for (;;) {
        if (mailbox.inbox.empty()) {
            if (!co_await channel_arrival_.wait()) co_return Result<void>{};
            continue;
        }
        const auto message = std::move(mailbox.inbox.front());
        mailbox.inbox.pop_front();
        if (auto forwarded = co_await to_server.forward(message, message.size(), ClientPath::data_channel); !forwarded)
            co_return forwarded;
    }
}

// Waits for the server's datagrams, writing the reply to an offer when one is owed.
net::awaitable<Result<void>> WebSocketAndChannel::ready_for_server(UdpSocket& udp, bool datagrams_may_wait) {
    using namespace net::experimental::awaitable_operators;
    for (;;) {
        if (reply_) {
            auto reply = std::move(*reply_);
            reply_.reset();
            if (auto sent = co_await send_text(reply, "webrtc reply"); !sent) co_return sent;
        }
        if (datagrams_may_wait) co_return Result<void>{};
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

net::awaitable<Result<void>> WebSocketAndChannel::send(DatagramBurst& burst) {
    if (!link_->channel_open()) co_return co_await WebSocketPath::send(burst);
    send_over_channel(burst);
    co_return Result<void>{};
}

// Hands a burst's messages to the data channel, which sends each as it is:
// a message the channel cannot take is lost, as a datagram may be.
void WebSocketAndChannel::send_over_channel(DatagramBurst& burst) {
    for (const auto& message : burst.messages()) {
        guard_.saw_channel_datagram(metrics::Direction::to_client, message.payload_size());
        log().trace("[{}] udp→channel {} bytes ← {}", guard_.label(), message.payload_size(), message.source);
        link_->send_on_channel(burst.bytes_of(message));
    }
}

std::unique_ptr<ClientPaths> client_paths(WebSocket& ws, RelayGuard& guard, std::shared_ptr<WebRtcEndpoint> webrtc) {
    if (!webrtc) return std::make_unique<WebSocketPath>(ws, guard);
    // The candidate defaults to the address the client reached the WebSocket at.
    boost::system::error_code ec;
    auto reached_at = ws.next_layer().socket().local_endpoint(ec).address();
    auto link = std::make_unique<WebRtcLink>(std::move(webrtc), reached_at, ws.get_executor(), guard.label());
    return std::make_unique<WebSocketAndChannel>(ws, guard, std::move(link));
}

}  // namespace wsbridge
