#include "io/webtransport/webtransport_endpoint.hpp"

#include "io/net_address.hpp"

#include <utility>

namespace wsbridge {

using boost::system::error_code;
using net::ip::udp;

Result<std::shared_ptr<WebTransportEndpoint>> WebTransportEndpoint::open(net::io_context& context,
                                                                         const WebTransportOptions& options) {
    const auto wanted = udp::endpoint(to_asio_address(options.listen.ip), options.listen.port);
    Socket socket(context);
    error_code ec;
    socket.open(wanted.protocol(), ec);
    if (!ec) socket.bind(wanted, ec);
    if (!ec) socket.non_blocking(true, ec);  // a send that would block is a packet lost, as on the wire
    const auto bound = ec ? udp::endpoint() : socket.local_endpoint(ec);
    if (ec) return ErrorChain::from(ec).context(fmt::format("bind webtransport {}", options.listen));
    return std::shared_ptr<WebTransportEndpoint>(
        new WebTransportEndpoint(std::move(socket), to_socket_address(bound), options));
}

WebTransportEndpoint::WebTransportEndpoint(Socket socket, SocketAddress local, WebTransportOptions options)
    : socket_(std::move(socket)), local_(local), options_(std::move(options)) {}

void WebTransportEndpoint::start_sessions() {
    // The QUIC connections' receive loop and timers go here with the session
    // layer; until then the port stays bound and unread.
}

Result<WebTransportTicket> WebTransportTicket::issue(std::shared_ptr<WebTransportEndpoint> endpoint,
                                                     ConnectionExecutor connection, std::string label) {
    auto link = std::make_shared<SessionLink>(SessionLink{std::move(connection), std::move(label)});
    auto token = endpoint->tokens().issue(link);
    if (!token) return std::move(token).error();
    return WebTransportTicket(std::move(endpoint), std::move(link), *token);
}

WebTransportTicket::WebTransportTicket(std::shared_ptr<WebTransportEndpoint> endpoint,
                                       std::shared_ptr<SessionLink> link, SessionToken token)
    : endpoint_(std::move(endpoint)), link_(std::move(link)), token_(token) {}

WebTransportTicket::WebTransportTicket(WebTransportTicket&& other) noexcept
    : endpoint_(std::move(other.endpoint_)), link_(std::move(other.link_)), token_(other.token_) {}

WebTransportTicket::~WebTransportTicket() {
    if (endpoint_) endpoint_->tokens().withdraw(token_);
}

WebTransportOffer WebTransportTicket::offer() const {
    return {endpoint_->local().port, token_, endpoint_->certificate_hash()};
}

}  // namespace wsbridge
