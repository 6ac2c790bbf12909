// A peer connection's own socket on the shared WebRTC port, with real
// sockets on 127.0.0.1: the system gives each source's datagrams to the
// socket connected to it and every other source's to the shared socket (on
// a wildcard port, not to a peer's socket bound but not connected yet), and
// the shared port is refused when anything holds the port already.

#include "io/webrtc/channel_socket.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wsbridge {
namespace {

using net::ip::udp;
using boost::system::error_code;

const udp::endpoint ANY_LOOPBACK_PORT(net::ip::make_address("127.0.0.1"), 0);

// A browser's source: a plain socket on a port of its own.
struct Source {
    explicit Source(net::io_context& context) : socket(context, ANY_LOOPBACK_PORT) {}
    udp::socket socket;
    udp::endpoint at() const { return socket.local_endpoint(); }
};

// The next datagram on `socket` and where it came from; none within the
// time a loaded machine still keeps.
std::optional<std::pair<std::string, udp::endpoint>> receive(UdpSocket& socket) {
    pollfd entry{socket.native_handle(), POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) return std::nullopt;
    char buffer[256];
    udp::endpoint from;
    error_code ec;
    const auto size = socket.receive_from(net::buffer(buffer), from, 0, ec);
    if (ec) return std::nullopt;
    return std::pair{std::string(buffer, size), from};
}

// Shared on the wildcard address, as deployed, and on the loopback address.
void check_delivery(const net::ip::address& shared_on) {
    net::io_context context;
    UdpSocket shared(context.get_executor());
    ASSERT_FALSE(bind_shared_port(shared, udp::endpoint(shared_on, 0)));
    const udp::endpoint port(net::ip::make_address("127.0.0.1"), shared.local_endpoint().port());

    std::vector<std::unique_ptr<Source>> sources;
    for (int i = 0; i < 6; ++i) sources.push_back(std::make_unique<Source>(context));
    // The first four have sockets of their own, the last two none.
    std::vector<UdpSocket> own;
    for (int i = 0; i < 4; ++i) {
        auto socket = connected_socket(context.get_executor(), shared.local_endpoint(), sources[i]->at());
        ASSERT_TRUE(socket) << fmt::format("{:#}", socket.error());
        own.push_back(std::move(*socket));
    }
    // A peer's socket between its bind and its connect. On a specific
    // address the system gives the newest such socket every datagram meant
    // for the shared one, which is why a peer's socket hands on what comes
    // from a source it is not connected to.
    const bool wildcard = shared_on.is_unspecified();
    UdpSocket unconnected(context.get_executor(), udp::v4());
    if (wildcard) {
        const int on = 1;
        ASSERT_EQ(::setsockopt(unconnected.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        unconnected.bind(shared.local_endpoint());
    }

    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round)
        for (std::size_t i = 0; i < sources.size(); ++i)
            sources[i]->socket.send_to(net::buffer(fmt::format("{}:{}", i, round)), port);

    for (std::size_t i = 0; i < own.size(); ++i) {
        SCOPED_TRACE(i);
        for (int round = 0; round < ROUNDS; ++round) {
            auto datagram = receive(own[i]);
            ASSERT_TRUE(datagram);
            EXPECT_EQ(datagram->second, sources[i]->at());
            EXPECT_EQ(datagram->first, fmt::format("{}:{}", i, round));
        }
    }
    std::map<udp::endpoint, int> at_shared;
    for (int n = 0; n < 2 * ROUNDS; ++n) {
        auto datagram = receive(shared);
        ASSERT_TRUE(datagram) << "after " << n;
        ++at_shared[datagram->second];
    }
    EXPECT_EQ(at_shared, (std::map<udp::endpoint, int>{{sources[4]->at(), ROUNDS}, {sources[5]->at(), ROUNDS}}));
    if (wildcard) {
        EXPECT_EQ(unconnected.available(), 0u);
    }

    // What a connected socket sends comes from the shared port.
    own[0].send(net::buffer(std::string("reply")));
    char buffer[16];
    udp::endpoint from;
    EXPECT_EQ(sources[0]->socket.receive_from(net::buffer(buffer), from), 5u);
    EXPECT_EQ(from, port);
}

TEST(ChannelSocket, EachSourceReachesTheSocketConnectedToItAndTheRestTheSharedOne) {
    for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        check_delivery(net::ip::make_address(address));
    }
}

TEST(ChannelSocket, ThePortIsRefusedWhenAnythingHoldsIt) {
    net::io_context context;
    struct Case {
        const char* holder;
        bool shares;
    };
    for (const auto& c : {Case{"a plain socket", false}, Case{"another shared port", true}}) {
        SCOPED_TRACE(c.holder);
        UdpSocket holder(context.get_executor());
        if (c.shares) {
            ASSERT_FALSE(bind_shared_port(holder, ANY_LOOPBACK_PORT));
        } else {
            holder.open(udp::v4());
            holder.bind(ANY_LOOPBACK_PORT);
        }
        UdpSocket second(context.get_executor());
        EXPECT_EQ(bind_shared_port(second, holder.local_endpoint()), net::error::address_in_use);
    }
}

}  // namespace
}  // namespace wsbridge
