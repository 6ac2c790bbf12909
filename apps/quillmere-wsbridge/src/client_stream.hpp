#pragma once

// The bytes between the bridge and one client: the accepted TCP socket, or TLS
// over it when the listener serves wss:// (--tls-cert, --tls-key). The
// WebSocket layer, the upgrade and the rejection path read and write through
// it alike; only the handshake step knows which it is.
//
// A plain connection pays one pointer and one branch per read or write; the
// TLS state (OpenSSL's and Asio's record buffers) exists only once TLS starts.

#include "error.hpp"
#include "io_types.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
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

    // While set, plain writes tell the kernel that more follows at once
    // (MSG_MORE): the messages of a burst leave in as few segments as they
    // fill, instead of one each. Cleared for the burst's last message, whose
    // write sends them all.
    void set_more_follows(bool more) { more_follows_ = more; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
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
    struct Tls {
        std::shared_ptr<net::ssl::context> context;  // the certificate this connection was served
        net::ssl::stream<TcpStream> stream;
    };

    TcpStream tcp_;  // moved into `tls_` when TLS starts
    std::unique_ptr<Tls> tls_;
    bool more_follows_ = false;
};

}  // namespace wsbridge
