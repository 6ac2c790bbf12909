#include "io/to_server.hpp"

#include "base/logger.hpp"
#include "io/net_address.hpp"
#include "io/relay_guard.hpp"
#include "wire/frame.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <tuple>

namespace wsbridge {

namespace {

using logging::log;
using net::ip::udp;

// How a message of each path is named in its errors and trace lines.
struct PathWords {
    std::string_view decode;   // the step that failed to decode it
    std::string_view message;  // what it was
    std::string_view arrow;    // its way in the trace line
};

PathWords words_for(ClientPath path) {
    if (path == ClientPath::data_channel) return {"decode data channel message", "data channel message", "channel→udp"};
    if (path == ClientPath::webtransport)
        return {"decode webtransport datagram", "webtransport datagram", "webtransport→udp"};
    return {"decode ws frame", "ws frame", "ws→udp"};
}

// Where a client's frame goes: the route's address, at a port on the
// allowlist; a frame for any other port ends the relay.
Result<udp::endpoint> destination_of(const Frame& frame, const Route& route, std::string_view what,
                                     const std::string& label) {
    if (!route.allows(frame.port))
        return ErrorChain(fmt::format("[{}] {} destination port {} not on allowlist (login={}, world={})", label, what,
                                      frame.port, route.login_port, route.world_port));
    return udp::endpoint(route.ip, frame.port);
}

// Whether the client's datagram may go now (--max-datagram-rate); one over
// the rate is dropped with its warning.
bool admitted(RelayGuard& guard, const udp::endpoint& destination) {
    if (guard.admit_client_datagram()) return true;
    guard.drop(metrics::DropReason::rate, "[{}] dropping datagram to {}: over the client datagram rate", guard.label(),
               destination);
    return false;
}

// Sends the datagram at once when the socket takes it, as it nearly always
// does: awaiting Asio's send would suspend the relay until its scheduler has
// polled the sockets once more, a wake-up with nothing to do. Only a full
// send buffer (would_block) is left to the awaited send.
std::tuple<boost::system::error_code, std::size_t> send_now(UdpSocket& udp, std::span<const std::uint8_t> payload,
                                                            const udp::endpoint& destination) {
    const auto sent = ::sendto(udp.native_handle(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               destination.data(), static_cast<socklen_t>(destination.size()));
    if (sent >= 0) return {boost::system::error_code(), static_cast<std::size_t>(sent)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {net::error::would_block, 0};
    return {boost::system::error_code(errno, boost::system::system_category()), 0};
}

}  // namespace

net::awaitable<Result<void>> ToServer::forward(std::span<const std::uint8_t> kept, std::size_t size, ClientPath path) {
    const auto& label = guard_.label();
    const auto words = words_for(path);
    auto frame = decode_frame(kept, size);
    if (!frame) co_return std::move(frame).error().context(fmt::format("[{}] {}", label, words.decode));
    auto destination = destination_of(*frame, route_, words.message, label);
    if (!destination) co_return std::move(destination).error();
    if (!admitted(guard_, *destination)) co_return Result<void>{};

    auto [send_ec, sent] = send_now(udp_, frame->payload, *destination);
    if (send_ec == net::error::would_block)
        std::tie(send_ec, sent) = co_await udp_.async_send_to(
            net::buffer(frame->payload.data(), frame->payload.size()), *destination, use_nothrow);
    if (send_ec) co_return ErrorChain::from(send_ec).context(fmt::format("[{}] udp send_to {}", label, *destination));
    if (sent != frame->payload.size())
        co_return ErrorChain(
            fmt::format("[{}] short udp write to {}: {}/{} bytes", label, *destination, sent, frame->payload.size()));
    guard_.saw_datagram_over(path, metrics::Direction::to_server, sent);
    log().trace("[{}] {} {} bytes → {}", label, words.arrow, sent, *destination);
    co_return Result<void>{};
}

}  // namespace wsbridge
