#include "io/message_limits.hpp"

#include <boost/beast/websocket.hpp>

#include <algorithm>

namespace wsbridge {

namespace {

// What a message's first read asks for while the buffer is shorter: room for
// a typical game datagram, grown on the next read when the frame is longer.
constexpr std::size_t FIRST_READ_BYTES = 256;

}  // namespace

void limit_next_frame(WebSocket& ws, std::uint64_t read_so_far) {
    auto limit = std::min<std::uint64_t>(MAX_MESSAGE_BYTES, read_so_far + MAX_FRAME_BYTES);
    ws.read_message_max(static_cast<std::size_t>(limit));
}

net::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_message_keeping(
    WebSocket& ws, std::vector<std::uint8_t>& buffer, std::size_t keep) {
    std::size_t size = 0;
    do {
        limit_next_frame(ws, size);
        net::mutable_buffer free;
        if (size < keep) {
            // Grown to what this frame still brings, as a dynamic buffer would.
            // Before a message's first header nothing says how long it is, so
            // little is asked for: a connection waiting for its next message
            // holds a buffer as long as the longest it has read, not the most
            // it could.
            const std::size_t hint = ws.read_size_hint(std::min(keep - size, FIRST_READ_BYTES));
            const std::size_t wanted = std::min(keep, size + std::max<std::size_t>(1, hint));
            if (buffer.size() < wanted) buffer.resize(wanted);
            free = net::buffer(buffer.data() + size, buffer.size() - size);
        } else {
            // The message is already too long to use and only its length still
            // matters: the rest is read over the buffer.
            free = net::buffer(buffer.data(), buffer.size());
        }
        auto [ec, n] = co_await ws.async_read_some(free, use_nothrow);
        if (ec) co_return std::tuple{ec, size};
        size += n;
    } while (!ws.is_message_done());
    co_return std::tuple{boost::system::error_code{}, size};
}

}  // namespace wsbridge
