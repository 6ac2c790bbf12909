#pragma once

// How much of a client's message the bridge reads and holds.
//
// A client chooses how long its messages are, so none is stored whole: the
// relay keeps only the bytes a datagram message can hold and counts the rest,
// and the handshake is fed to its reader piece by piece. The WebSocket layer
// checks its message limit as each frame header arrives, against the bytes of
// the message read so far, and has no frame limit of its own: moving the
// message limit along before each read gives both, so a header announcing too
// much fails the read at once instead of waiting for a payload that may never
// come.

#include "io/ws_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

namespace wsbridge {

inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_FRAME_BYTES = 16 * 1024 * 1024;

// Sets the limits for the next read of a message of which `read_so_far` bytes
// have arrived.
void limit_next_frame(WebSocket& ws, std::uint64_t read_so_far);

// Reads the next message, keeping its first `keep` bytes in `buffer`, which
// grows to the longest message kept so far and never past `keep`; past that,
// bytes are read over it and only counted. Yields the error, or the message's
// whole length (of which min(length, keep) bytes are in the buffer).
net::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_message_keeping(
    WebSocket& ws, std::vector<std::uint8_t>& buffer, std::size_t keep);

}  // namespace wsbridge
