#pragma once

// The datagrams already waiting on a relay's UDP socket, taken in one system
// call (recvmmsg) and kept packed, each behind two free bytes for its port, so
// that each becomes its WebSocket message in place.
//
// The receive lands in a scratch area of the worker's own, which no await
// crosses; only the bytes that came are copied into storage leased from the
// worker's pool for as long as the burst is being written. An idle connection
// therefore holds no receive buffer at all, and a busy one holds only what it
// is sending.

#include "base/error.hpp"
#include "io/io_types.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace wsbridge {

class DatagramBurst {
public:
    // The most datagrams taken in one go: a bound, so that a busy server cannot
    // keep the worker from its other connections, and so that a client that
    // stops reading leaves the rest queued in the kernel.
    static constexpr std::size_t MAX_DATAGRAMS = 16;

    struct Message {
        std::size_t offset = 0;  // where its port goes; the payload follows
        std::size_t size = 0;    // port and payload
        net::ip::udp::endpoint source;
        std::size_t payload_size() const;
    };

    DatagramBurst();
    ~DatagramBurst();
    DatagramBurst(DatagramBurst&&) noexcept;
    DatagramBurst& operator=(DatagramBurst&&) noexcept;

    // Takes the datagrams waiting on the socket, up to MAX_DATAGRAMS, without
    // waiting: none is an empty burst. Each datagram is cut to `room` bytes,
    // so that one longer than any message can carry is still seen to be.
    static Result<DatagramBurst> receive_waiting(UdpSocket& udp, std::size_t room);

    bool empty() const;
    // Fewer than MAX_DATAGRAMS: the socket had no more when they were taken.
    bool emptied_the_socket() const;

    std::vector<Message>& messages();
    // The message bytes: its port's two bytes, then the payload.
    std::span<std::uint8_t> bytes_of(const Message& message);

    struct Storage;  // the bytes and their messages; the worker's pool keeps them between bursts

private:
    std::unique_ptr<Storage> storage_;  // leased from the worker's pool; none while empty
    std::size_t taken_ = 0;
};

}  // namespace wsbridge
