#include "io/rejection.hpp"

#include "wire/server_hello.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <cstdint>

namespace wsbridge {

namespace {

constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t TEXT = 0x1;
constexpr std::uint8_t CLOSE = 0x8;

// One unmasked server frame header for a payload of `size` bytes: the 7-bit
// length, or 126 and a 16-bit length, or 127 and a 64-bit length.
void append_frame_header(std::string& out, std::uint8_t opcode, std::size_t size) {
    out.push_back(static_cast<char>(FIN | opcode));
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.push_back(126);
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xff));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
    }
}

}  // namespace

std::string failure_reply_frames(std::string_view reply) {
    std::string frames;
    frames.reserve(reply.size() + 16);
    append_frame_header(frames, TEXT, reply.size());
    frames += reply;
    append_frame_header(frames, CLOSE, 0);
    return frames;
}

std::string close_frame(std::uint16_t code, std::string_view reason) {
    std::string frame;
    append_frame_header(frame, CLOSE, 2 + reason.size());
    frame.push_back(static_cast<char>(code >> 8));
    frame.push_back(static_cast<char>(code & 0xff));
    frame += reason;
    return frame;
}

net::awaitable<void> send_close_without_waiting(WebSocket& ws, std::uint16_t code, std::string_view reason) {
    auto frame = close_frame(code, reason);
    co_await net::async_write(ws.next_layer(), net::buffer(frame), use_nothrow);
}

net::awaitable<void> send_failure_reply(WebSocket& ws, const ErrorChain& error) {
    auto frames = failure_reply_frames(ServerHello::failure(error.alternate()).to_json());
    co_await net::async_write(ws.next_layer(), net::buffer(frames), use_nothrow);
}

FirstControlFrame::FirstControlFrame(WebSocket& ws) : ws_(ws) {
    ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
        if (seen_.empty()) seen_ = describe(kind, payload);
        // A Ping is answered by the layer, which then reads on: stop the
        // reading side so the pending read ends instead of waiting.
        if (kind != websocket::frame_type::close) {
            boost::system::error_code ignored;
            ws_.next_layer().socket().shutdown(net::ip::tcp::socket::shutdown_receive, ignored);
        }
    });
}

FirstControlFrame::~FirstControlFrame() { ws_.control_callback(); }

std::string FirstControlFrame::describe(websocket::frame_type kind, std::string_view payload) const {
    switch (kind) {
        case websocket::frame_type::ping: return fmt::format("Ping({:?})", payload);
        case websocket::frame_type::pong: return fmt::format("Pong({:?})", payload);
        case websocket::frame_type::close: {
            const auto& reason = ws_.reason();
            if (reason.code == websocket::close_code::none) return "Close(None)";
            return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: {:?} }}))",
                               static_cast<unsigned>(reason.code),
                               std::string_view(reason.reason.data(), reason.reason.size()));
        }
    }
    return "Frame";
}

}  // namespace wsbridge
