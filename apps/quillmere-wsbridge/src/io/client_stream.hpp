#pragma once

// The bytes between the bridge and one client: the accepted TCP socket, or TLS
// over it when the listener serves wss:// (--tls-cert, --tls-key). The
// WebSocket layer, the upgrade and the rejection path read and write through
// it alike; only the handshake step knows which it is.
//
// A plain connection pays one pointer and one branch per read or write; the
// TLS state (OpenSSL's and Asio's record buffers) exists only once TLS starts.
//
// The WebSocket layer reads through a buffer of its own of 1,536 bytes, so a
// client sending faster than that costs a read call per message or more. Once
// a plain connection relays, a read that fills what was asked for shows such a
// client, and from then on reads take up to READ_AHEAD_BYTES at once and hand
// them out from memory. A quiet connection never allocates that buffer.

#include "base/error.hpp"
#include "io/io_types.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <memory>
#include <vector>
#include <string_view>
#include <utility>

namespace wsbridge {

class ClientStream {
public:
    using executor_type = ConnectionExecutor;

    explicit ClientStream(TcpStream tcp) : tcp_(std::move(tcp)) {}

    executor_type get_executor() { return tcp_.get_executor(); }

    // The TCP socket under TLS, or the stream itself when plain.
    TcpStream& socket() { return tls_ ? tls_->stream.next_layer() : tcp_; }
    bool is_tls() const { return tls_ != nullptr; }

    // Runs the server side of the TLS handshake. `already_read` holds bytes
    // taken from the socket before TLS began (behind a PROXY header), which
    // belong to the client's first flight. From here on every read and write
    // goes through TLS, under the certificate `context` holds now: a reload
    // changes later connections only.
    net::awaitable<Result<void>> start_tls(std::shared_ptr<net::ssl::context> context, std::string_view already_read);

    // From here on, plain reads may read ahead (see above).
    void read_ahead_when_busy() { may_read_ahead_ = true; }

    // While set, plain writes tell the kernel that more follows at once
    // (MSG_MORE): the messages of a burst leave in as few segments as they
    // fill, instead of one each. Cleared for the burst's last message, whose
    // write sends them all.
    void set_more_follows(bool more) { more_follows_ = more; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        if (may_read_ahead_ && !tls_)
            return net::async_compose<Token, void(boost::system::error_code, std::size_t)>(
                ReadAheadOp<MutableBuffers>{*this, buffers}, token, tcp_);
        return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                if (tls_)
                    tls_->stream.async_read_some(into, std::move(handler));
                else
                    tcp_.async_read_some(into, std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& from) {
                if (tls_)
                    tls_->stream.async_write_some(from, std::move(handler));
                else
                    tcp_.async_send(from, more_follows_ ? MSG_MORE : 0, std::move(handler));
            },
            token, buffers);
    }

    // The WebSocket layer ends the transport through these (found by
    // argument-dependent lookup): its closing handshake tears it down, TLS
    // with its close_notify first, and its timeouts close the socket.
    //
    // A client that closes its connection after the closing handshake without
    // TLS's close_notify (browsers do) has closed it as cleanly as a TCP client
    // that sends its FIN: the close is complete either way.
    friend void teardown(boost::beast::role_type role, ClientStream& stream, boost::system::error_code& ec) {
        if (!stream.tls_) return boost::beast::websocket::teardown(role, stream.tcp_, ec);
        boost::beast::teardown(role, stream.tls_->stream, ec);
        if (ec == net::ssl::error::stream_truncated) ec = {};
    }

    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, ClientStream& stream, Handler&& handler) {
        if (!stream.tls_)
            return boost::beast::websocket::async_teardown(role, stream.tcp_, std::forward<Handler>(handler));
        auto executor = net::get_associated_executor(handler, stream.get_executor());
        boost::beast::async_teardown(
            role, stream.tls_->stream,
            net::bind_executor(executor, [handler = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
                if (ec == net::ssl::error::stream_truncated) ec = {};
                std::move(handler)(ec);
            }));
    }

    friend void beast_close_socket(ClientStream& stream) {
        boost::system::error_code ignored;
        stream.socket().close(ignored);
    }

private:
    static constexpr std::size_t READ_AHEAD_BYTES = 16 * 1024;

    // Bytes read from the socket that the WebSocket layer has not taken yet.
    struct ReadAhead {
        std::vector<std::uint8_t> bytes;
        std::size_t begin = 0, end = 0;
        bool empty() const { return begin == end; }
    };

    // One read for the WebSocket layer on a plain connection that may read
    // ahead: from what was read ahead, else from the socket, into the read-ahead
    // buffer once it exists, into the caller's buffers until then.
    template <class MutableBuffers>
    struct ReadAheadOp {
        ClientStream& stream;
        MutableBuffers into;
        enum class Step { start, from_memory, from_socket_ahead, from_socket_direct } step = Step::start;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            auto& ahead = stream.ahead_;
            switch (step) {
            case Step::start:
                if (!ahead.empty()) {
                    // Completing here would call the caller back from inside its own call.
                    step = Step::from_memory;
                    return net::post(stream.tcp_.get_executor(), std::move(self));
                }
                if (!ahead.bytes.empty()) {
                    step = Step::from_socket_ahead;
                    return stream.tcp_.async_read_some(net::buffer(ahead.bytes), std::move(self));
                }
                step = Step::from_socket_direct;
                return stream.tcp_.async_read_some(into, std::move(self));
            case Step::from_socket_direct:
                if (!ec && n == net::buffer_size(into)) ahead.bytes.resize(READ_AHEAD_BYTES);
                return self.complete(ec, n);
            case Step::from_socket_ahead:
                if (ec) return self.complete(ec, 0);
                ahead.begin = 0, ahead.end = n;
                [[fallthrough]];
            case Step::from_memory:
                return self.complete({}, stream.take_read_ahead(into));
            }
        }
    };

    template <class MutableBuffers>
    std::size_t take_read_ahead(const MutableBuffers& into) {
        const auto unread = net::buffer(ahead_.bytes.data() + ahead_.begin, ahead_.end - ahead_.begin);
        const auto copied = net::buffer_copy(into, unread);
        ahead_.begin += copied;
        return copied;
    }

    struct Tls {
        std::shared_ptr<net::ssl::context> context;  // the certificate this connection was served
        net::ssl::stream<TcpStream> stream;
    };

    TcpStream tcp_;  // moved into `tls_` when TLS starts
    std::unique_ptr<Tls> tls_;
    bool may_read_ahead_ = false;
    bool more_follows_ = false;
    ReadAhead ahead_;
};

}  // namespace wsbridge
