#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace wsbridge::h3 {

// What the HTTP/3 layer needs of its QUIC connection; the I/O layer
// implements it over one. Every call returns at once: writes are queued, in
// order per stream, and sent when the QUIC layer next writes packets.
class Http3Transport {
public:
    virtual ~Http3Transport() = default;

    // Opens a server-initiated unidirectional stream; nullopt when the
    // peer's stream limit leaves none.
    virtual std::optional<std::int64_t> open_uni_stream() = 0;

    // Queues `bytes` (copied) on stream `id`, then its end when `fin`.
    virtual void write_stream(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin) = 0;

    // Abandons stream `id` both ways: RESET_STREAM for our side where we
    // send, STOP_SENDING for the peer's where it does, with `app_error`.
    virtual void reset_stream(std::int64_t id, std::uint64_t app_error) = 0;

    // Sends one QUIC DATAGRAM frame carrying `payload` (copied); false when it
    // is too large for one or cannot be sent now.
    virtual bool send_datagram(std::span<const std::uint8_t> payload) = 0;

    // Closes the connection with an application error code and a reason.
    virtual void close(std::uint64_t app_error, std::string_view reason) = 0;
};

}  // namespace wsbridge::h3
