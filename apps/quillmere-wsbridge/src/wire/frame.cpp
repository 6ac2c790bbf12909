#include "wire/frame.hpp"

#include "base/text_syntax.hpp"

#include <fmt/format.h>

namespace wsbridge {

namespace {

Result<void> check_datagram_size(std::size_t payload_size) {
    if (payload_size > MAX_PACKET_BYTES)
        return ErrorChain(
            fmt::format("udp datagram {} bytes exceeds MAX_PACKET_BYTES={}", payload_size, MAX_PACKET_BYTES));
    return {};
}

}  // namespace

// Runs once per client message: checks the length and hands out a view, so the
// success path neither copies nor allocates.
Result<Frame> decode_frame(std::span<const std::uint8_t> data) { return decode_frame(data, data.size()); }

Result<Frame> decode_frame(std::span<const std::uint8_t> kept, std::size_t message_size) {
    if (message_size < PORT_PREFIX_BYTES)
        return ErrorChain(fmt::format("ws frame too short: {} bytes (need at least {} for port prefix)", message_size,
                                      PORT_PREFIX_BYTES));
    const std::size_t payload_size = message_size - PORT_PREFIX_BYTES;
    if (payload_size > MAX_PACKET_BYTES)
        return ErrorChain(
            fmt::format("ws frame payload {} bytes exceeds MAX_PACKET_BYTES={}", payload_size, MAX_PACKET_BYTES));
    if (kept.size() < message_size)  // a caller's mistake: within the limits the whole message must be there
        return ErrorChain(fmt::format("ws frame of {} bytes decoded from only {} of them", message_size, kept.size()));

    const std::uint16_t port = read_be16(kept);
    return Frame{port, kept.subspan(PORT_PREFIX_BYTES, payload_size)};
}

// The buffer becomes the WebSocket message as it is, so it is sized exactly:
// reserve, then append, never a reallocation nor a zero fill.
Result<std::vector<std::uint8_t>> encode_frame(std::uint16_t port, std::span<const std::uint8_t> payload) {
    if (auto size_ok = check_datagram_size(payload.size()); !size_ok) return std::move(size_ok).error();

    std::vector<std::uint8_t> frame;
    frame.reserve(PORT_PREFIX_BYTES + payload.size());
    frame.push_back(static_cast<std::uint8_t>(port >> 8));
    frame.push_back(static_cast<std::uint8_t>(port & 0xff));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Result<std::span<const std::uint8_t>> encode_frame_in_place(std::uint16_t port,
                                                            std::span<std::uint8_t> prefix_and_payload) {
    if (prefix_and_payload.size() < PORT_PREFIX_BYTES)  // a caller's mistake: the prefix has no room
        return ErrorChain(fmt::format("no room for the port in front of a {} byte buffer", prefix_and_payload.size()));
    if (auto size_ok = check_datagram_size(prefix_and_payload.size() - PORT_PREFIX_BYTES); !size_ok)
        return std::move(size_ok).error();
    write_be16(prefix_and_payload, 0, port);
    return std::span<const std::uint8_t>(prefix_and_payload);
}

}  // namespace wsbridge
