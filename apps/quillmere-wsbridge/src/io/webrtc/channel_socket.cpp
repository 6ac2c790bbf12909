#include "io/webrtc/channel_socket.hpp"

#include "io/net_address.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>

namespace wsbridge {

using boost::system::error_code;

namespace {

// Lets the peers' sockets share the port with the shared one (Asio names
// no public option for it).
error_code reuse_port(UdpSocket& socket) {
    const int on = 1;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

// Every datagram the group's lookup leaves to its program goes to the
// group's first socket, the shared one.
error_code steer_unconnected_to_first(int shared_socket) {
    sock_filter first[] = {{BPF_RET | BPF_K, 0, 0, 0}};  // the index of the socket to take it
    const sock_fprog program{1, first};
    if (::setsockopt(shared_socket, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

}  // namespace

error_code bind_shared_port(UdpSocket& socket, const net::ip::udp::endpoint& wanted) {
    auto endpoint = wanted;
    error_code ec;
    {
        UdpSocket probe(socket.get_executor());
        probe.open(endpoint.protocol(), ec);
        if (!ec) probe.bind(endpoint, ec);
        if (!ec) endpoint = probe.local_endpoint(ec);  // the system's choice, for port 0
        if (ec) return ec;
    }
    socket.open(endpoint.protocol(), ec);
    if (!ec) ec = reuse_port(socket);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) ec = steer_unconnected_to_first(socket.native_handle());
    return ec;
}

Result<UdpSocket> connected_socket(const ConnectionExecutor& executor, const net::ip::udp::endpoint& shared,
                                   const net::ip::udp::endpoint& source) {
    UdpSocket socket(executor);
    error_code ec;
    socket.open(shared.protocol(), ec);
    if (!ec) ec = reuse_port(socket);
    if (!ec) socket.bind(shared, ec);
    if (!ec) socket.connect(source, ec);
    if (!ec) socket.non_blocking(true, ec);  // a send that would block is a datagram lost
    if (ec) return ErrorChain::from(ec).context(fmt::format("open a webrtc socket for {}", source));
    return socket;
}

}  // namespace wsbridge
