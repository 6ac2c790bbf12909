#include "io/client_stream.hpp"

namespace wsbridge {

net::awaitable<Result<void>> ClientStream::start_tls(std::shared_ptr<net::ssl::context> context,
                                                     std::string_view already_read) {
    auto& ssl_context = *context;
    tls_ = std::make_unique<Tls>(Tls{std::move(context), net::ssl::stream<TcpStream>(std::move(tcp_), ssl_context)});
    auto [ec, used] = co_await tls_->stream.async_handshake(net::ssl::stream_base::server,
                                                            net::buffer(already_read.data(), already_read.size()),
                                                            use_nothrow);
    if (ec) co_return ErrorChain::from(ec).context("TLS handshake");
    co_return Result<void>{};
}

}  // namespace wsbridge
