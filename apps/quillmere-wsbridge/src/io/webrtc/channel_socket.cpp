#include "io/webrtc/channel_socket.hpp"

#include "io/net_address.hpp"

#include <linux/filter.h>

namespace wsbridge {

using boost::system::error_code;

error_code steer_unconnected_to_first(int shared_socket) {
    sock_filter first[] = {{BPF_RET | BPF_K, 0, 0, 0}};  // the index of the socket to take it
    const sock_fprog program{1, first};
    if (::setsockopt(shared_socket, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

Result<UdpSocket> connected_socket(const ConnectionExecutor& executor, const net::ip::udp::endpoint& shared,
                                   const net::ip::udp::endpoint& source) {
    UdpSocket socket(executor);
    error_code ec;
    socket.open(shared.protocol(), ec);
    if (!ec) socket.set_option(ReusePort(true), ec);
    if (!ec) socket.bind(shared, ec);
    if (!ec) socket.connect(source, ec);
    if (!ec) socket.non_blocking(true, ec);  // a send that would block is a datagram lost
    if (ec) return ErrorChain::from(ec).context(fmt::format("open a webrtc socket for {}", source));
    return socket;
}

}  // namespace wsbridge
