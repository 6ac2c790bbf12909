#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// QUIC variable-length integers (RFC 9000 §16): the two top bits of the first
// byte give the length (1, 2, 4 or 8 bytes), the rest is the value, big-endian.
// HTTP/3 frames, stream types, settings and datagram prefixes all use them.
namespace wsbridge::h3 {

inline constexpr std::uint64_t VARINT_MAX = (std::uint64_t{1} << 62) - 1;
inline constexpr std::size_t VARINT_MAX_BYTES = 8;

struct Varint {
    std::uint64_t value = 0;
    std::size_t bytes = 0;  // how many bytes of the input it took
};

// Reads the integer at the start of `bytes`; nullopt when they end before it
// does (more bytes are needed). Every 1 to 8 byte pattern is a valid integer.
std::optional<Varint> decode_varint(std::span<const std::uint8_t> bytes);

// The bytes encoding `value` takes: the shortest form. `value` must be at
// most VARINT_MAX.
std::size_t varint_size(std::uint64_t value);

// Appends `value` (at most VARINT_MAX) in its shortest form.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

}  // namespace wsbridge::h3
