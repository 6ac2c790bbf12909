#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wsbridge {

// Largest datagram payload a frame carries, without the 2-byte port prefix.
inline constexpr std::size_t MAX_PACKET_BYTES = 4096;

// The port in front of every payload.
inline constexpr std::size_t PORT_PREFIX_BYTES = 2;

// The longest datagram message: the port, then the largest payload. The relay
// keeps at most this much of a message in either direction.
inline constexpr std::size_t DATAGRAM_MESSAGE_BYTES = PORT_PREFIX_BYTES + MAX_PACKET_BYTES;

// One binary WebSocket message: [port: u16 big-endian][payload: 0..4096 bytes].
struct Frame {
    std::uint16_t port = 0;
    std::span<const std::uint8_t> payload;  // a view into the decoded message
};

// Splits a received binary message into port and payload without copying.
Result<Frame> decode_frame(std::span<const std::uint8_t> data);

// The same for a message of `message_size` bytes of which only the first
// `kept` were stored: a message longer than what was kept is too long for a
// frame anyway, and its error names its whole length.
Result<Frame> decode_frame(std::span<const std::uint8_t> kept, std::size_t message_size);

// Builds the message for a datagram: one allocation of exactly payload + 2 bytes.
Result<std::vector<std::uint8_t>> encode_frame(std::uint16_t port, std::span<const std::uint8_t> payload);

// The same in place, for a datagram received behind two free bytes: writes the
// port into them and returns the whole message, without a copy.
Result<std::span<const std::uint8_t>> encode_frame_in_place(std::uint16_t port,
                                                            std::span<std::uint8_t> prefix_and_payload);

}  // namespace wsbridge
