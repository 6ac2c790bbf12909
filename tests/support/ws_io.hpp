#pragma once

// What the test WebSocket clients share, whatever their stream (TCP, or TLS
// over it): one operation run to its end or to a deadline, and one message
// read into a WsMessage.

#include "ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>

namespace wsbridge::testing {

// Runs one asynchronous operation to completion or to the deadline; on the
// deadline the socket is closed and no result is reported, so a bridge that
// hangs fails the test instead of blocking it.
template <class Ws, class Start>
std::optional<boost::system::error_code> run_until(boost::asio::io_context& ioc, Ws& ws, Start start,
                                                   std::chrono::milliseconds timeout) {
    std::optional<boost::system::error_code> result;
    start([&](boost::system::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run_for(timeout);
    if (!result) {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(ws).close(ignored);
        ioc.restart();
        ioc.run_for(std::chrono::seconds(1));  // let the cancelled operation unwind
    }
    return result;
}

// Reads one message. The layer may report a failed teardown after a Close
// arrived (the bridge does not wait for the reply), so `close_seen`, set by
// the client's control callback, also counts as the Close.
template <class Ws>
WsMessage read_message(boost::asio::io_context& ioc, Ws& ws, const bool& close_seen,
                       std::chrono::milliseconds timeout) {
    namespace websocket = boost::beast::websocket;
    boost::beast::flat_buffer buffer;
    auto r = run_until(ioc, ws, [&](auto done) { ws.async_read(buffer, done); }, timeout);
    WsMessage message;
    if (!r) {
        message.kind = WsMessage::Kind::timed_out;
        return message;
    }
    if (*r == websocket::error::closed || close_seen) {
        message.kind = WsMessage::Kind::closed;
        if (ws.reason().code != websocket::close_code::none) message.close_code = ws.reason().code;
        return message;
    }
    if (*r) {
        message.error = r->message();
        return message;
    }
    message.kind = ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
    message.data = boost::beast::buffers_to_string(buffer.data());
    return message;
}

}  // namespace wsbridge::testing
