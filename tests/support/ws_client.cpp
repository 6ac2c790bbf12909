#include "ws_client.hpp"

#include "ws_io.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace wsbridge::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using boost::system::error_code;

struct WsClient::Impl {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    std::uint16_t local_port = 0;
    // The layer may report a failed teardown after a Close arrived (the bridge
    // does not wait for our reply), so Close frames are noted as they come.
    bool close_seen = false;

    template <class Start>
    std::optional<error_code> run(Start start, std::chrono::milliseconds timeout) {
        return run_until(ioc, ws, std::move(start), timeout);
    }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds timeout) {
    auto impl = std::make_unique<Impl>();
    tcp::endpoint endpoint(net::ip::make_address(host), port);
    auto connected = impl->run([&](auto done) { beast::get_lowest_layer(impl->ws).async_connect(endpoint, done); },
                               timeout);
    if (!connected || *connected) return nullptr;
    impl->local_port = beast::get_lowest_layer(impl->ws).local_endpoint().port();
    impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, std::string_view) {
        if (kind == websocket::frame_type::close) raw->close_seen = true;
    });
    impl->ws.read_message_max(64 * 1024 * 1024);
    impl->ws.auto_fragment(false);
    auto upgraded = impl->run([&](auto done) { impl->ws.async_handshake(host, "/", done); }, timeout);
    if (!upgraded || *upgraded) return nullptr;
    return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::send_text(std::string_view text, std::chrono::milliseconds timeout) {
    impl_->ws.text(true);
    auto r = impl_->run([&](auto done) { impl_->ws.async_write(net::buffer(text), done); }, timeout);
    return r && !*r;
}

bool WsClient::send_binary(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
    impl_->ws.binary(true);
    auto r = impl_->run([&](auto done) { impl_->ws.async_write(net::buffer(bytes.data(), bytes.size()), done); },
                        timeout);
    return r && !*r;
}

bool WsClient::send_frame(std::uint16_t port, std::string_view payload, std::chrono::milliseconds timeout) {
    auto bytes = frame_bytes(port, payload);
    return send_binary({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, timeout);
}

bool WsClient::ping(std::chrono::milliseconds timeout) {
    auto r = impl_->run([&](auto done) { impl_->ws.async_ping({}, done); }, timeout);
    return r && !*r;
}

bool WsClient::close(std::chrono::milliseconds timeout) {
    auto r = impl_->run([&](auto done) { impl_->ws.async_close(websocket::close_code::normal, done); }, timeout);
    return r && !*r;
}

WsMessage WsClient::read(std::chrono::milliseconds timeout) {
    return read_message(impl_->ioc, impl_->ws, impl_->close_seen, timeout);
}

WsMessage WsClient::handshake(std::string_view json, std::chrono::milliseconds timeout) {
    if (!send_text(json, timeout)) return WsMessage{WsMessage::Kind::failed, {}, "send failed", {}};
    return read(timeout);
}

std::uint16_t WsClient::local_port() const { return impl_->local_port; }

void WsClient::reset() {
    auto& socket = beast::get_lowest_layer(impl_->ws);
    error_code ec;
    socket.set_option(net::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// ---------------------------------------------------------------------------

namespace {

bool fill_address(const std::string& ip, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

}  // namespace

UdpPeer::UdpPeer(const std::string& ip, std::uint16_t port) {
    // A peer that is not where the test thinks it is proves nothing: fail
    // loudly rather than carry on with an unbound socket.
    sockaddr_storage address;
    socklen_t len = 0;
    if (!fill_address(ip, port, address, len)) throw std::invalid_argument("UdpPeer: not an IP address: " + ip);
    family_ = address.ss_family;
    fd_ = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "UdpPeer: socket");
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        const int error = errno;
        close(fd_);
        throw std::system_error(error, std::system_category(),
                                "UdpPeer: bind to " + ip + " port " + std::to_string(port));
    }
    port_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

UdpPeer::~UdpPeer() { close(fd_); }

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    auto n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    Datagram datagram;
    datagram.data.assign(buffer, static_cast<std::size_t>(n));
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&from);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        datagram.from_port = ntohs(v4->sin_port);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        datagram.from_port = ntohs(v6->sin6_port);
    }
    datagram.from_ip = text;
    return datagram;
}

bool UdpPeer::send_to(const std::string& ip, std::uint16_t port, std::string_view data) {
    sockaddr_storage address;
    socklen_t len = 0;
    if (!fill_address(ip, port, address, len)) return false;
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), len) ==
           static_cast<ssize_t>(data.size());
}

UdpEcho::UdpEcho(const std::string& ip) : peer_(ip) {
    thread_ = std::thread([this] {
        while (!stop_)
            if (auto d = peer_.receive(50ms)) peer_.send_to(d->from_ip, d->from_port, d->data);
    });
}

UdpEcho::~UdpEcho() {
    stop_ = true;
    thread_.join();
}

std::string frame_bytes(std::uint16_t port, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xff));
    out.append(payload);
    return out;
}

}  // namespace wsbridge::testing
