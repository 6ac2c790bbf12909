#pragma once

// The load generator's bytes to the bridge: TCP, or TLS over it (--tls-ca),
// chosen per run. The WebSocket layer reads and writes through it alike, so
// every mode runs over either; a plain run pays one branch per operation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
#include <utility>

class BenchStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;

    explicit BenchStream(boost::asio::io_context& ioc) : tcp_(ioc) {}

    executor_type get_executor() { return socket().get_executor(); }
    tcp::socket& socket() { return tls_ ? tls_->next_layer() : tcp_; }

    // The client side of the TLS handshake, on the connected socket; verifies
    // the bridge's certificate for 127.0.0.1 against the context's authority.
    boost::asio::awaitable<error_code> start_tls(boost::asio::ssl::context& context) {
        tls_ = std::make_unique<boost::asio::ssl::stream<tcp::socket>>(std::move(tcp_), context);
        tls_->set_verify_mode(boost::asio::ssl::verify_peer);
        tls_->set_verify_callback(boost::asio::ssl::host_name_verification("127.0.0.1"));
        auto [ec] = co_await tls_->async_handshake(boost::asio::ssl::stream_base::client,
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec;
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                if (tls_)
                    tls_->async_read_some(into, std::move(handler));
                else
                    tcp_.async_read_some(into, std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& from) {
                if (tls_)
                    tls_->async_write_some(from, std::move(handler));
                else
                    tcp_.async_write_some(from, std::move(handler));
            },
            token, buffers);
    }

    // How the WebSocket layer ends the transport (found by argument-dependent
    // lookup). A bridge that closes without close_notify after the closing
    // handshake has still closed cleanly.
    friend void teardown(boost::beast::role_type role, BenchStream& stream, error_code& ec) {
        if (!stream.tls_) return boost::beast::websocket::teardown(role, stream.tcp_, ec);
        boost::beast::teardown(role, *stream.tls_, ec);
        if (ec == boost::asio::ssl::error::stream_truncated) ec = {};
    }

    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, BenchStream& stream, Handler&& handler) {
        if (!stream.tls_)
            return boost::beast::websocket::async_teardown(role, stream.tcp_, std::forward<Handler>(handler));
        auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
        boost::beast::async_teardown(
            role, *stream.tls_,
            boost::asio::bind_executor(executor, [handler = std::forward<Handler>(handler)](error_code ec) mutable {
                if (ec == boost::asio::ssl::error::stream_truncated) ec = {};
                std::move(handler)(ec);
            }));
    }

    friend void beast_close_socket(BenchStream& stream) {
        error_code ignored;
        stream.socket().close(ignored);
    }

private:
    tcp::socket tcp_;  // moved into `tls_` when TLS starts
    std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> tls_;
};
