#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

// The values the QUIC layer shares with its caller: connection IDs, the
// network path of a datagram, and the clock every call is given.
namespace wsbridge {

// Every call takes the caller's current time on one monotonic clock; tests
// drive a simulated one.
using QuicClock = std::chrono::steady_clock;
using QuicTime = QuicClock::time_point;

// The length of every connection ID the server issues: short-header packets
// do not carry it, so routing reads this many bytes after the first.
inline constexpr std::size_t QUIC_SERVER_CID_LENGTH = 16;
inline constexpr std::size_t QUIC_MAX_CID_LENGTH = 20;

// The largest UDP payload either side sends: the QUIC minimum, which every
// path carries (no path MTU discovery, no segmentation offload).
inline constexpr std::size_t QUIC_MAX_UDP_PAYLOAD = 1200;
// The largest UDP payload a server connection accepts (its
// max_udp_payload_size transport parameter).
inline constexpr std::size_t QUIC_MAX_RECEIVED_UDP_PAYLOAD = 1472;

// A connection ID of 0 to 20 bytes, by value; usable as a map key.
class QuicConnectionId {
public:
    QuicConnectionId() = default;
    // Takes at most QUIC_MAX_CID_LENGTH bytes; longer input is cut.
    explicit QuicConnectionId(std::span<const std::uint8_t> bytes)
        : length_(static_cast<std::uint8_t>(std::min(bytes.size(), QUIC_MAX_CID_LENGTH))) {
        std::copy_n(bytes.begin(), length_, bytes_.begin());
    }

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), length_}; }
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }

    friend bool operator==(const QuicConnectionId& a, const QuicConnectionId& b) {
        return a.length_ == b.length_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.length_, b.bytes_.begin());
    }

private:
    std::array<std::uint8_t, QUIC_MAX_CID_LENGTH> bytes_{};
    std::uint8_t length_ = 0;
};

// One socket address (IPv4 or IPv6) as the sockets API holds it.
struct QuicAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    static QuicAddress from(const sockaddr* address, socklen_t length) {
        QuicAddress copy;
        copy.length = std::min<socklen_t>(length, sizeof copy.storage);
        std::memcpy(&copy.storage, address, copy.length);
        return copy;
    }
    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage); }

    friend bool operator==(const QuicAddress& a, const QuicAddress& b) {
        return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
    }
};

// The two ends a datagram travelled between: the bridge's socket and the client.
struct QuicPath {
    QuicAddress local;
    QuicAddress remote;
};

}  // namespace wsbridge

template <>
struct std::hash<wsbridge::QuicConnectionId> {
    std::size_t operator()(const wsbridge::QuicConnectionId& id) const noexcept {
        const auto bytes = id.bytes();
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};
