#pragma once

// The small pieces of syntax every reader of addresses, rules, headers and
// packets shares: a port written in decimal, a text cut at a separator, and a
// 16- or 32-bit number in network byte order. Each reader adds its own checks
// and error texts on top.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace wsbridge {

// Whether "080" is a port: RFC 3986 and most texts allow it; a PROXY v1
// header and the destination rules do not.
enum class LeadingZeros : std::uint8_t { allowed, refused };

// One to five decimal digits naming 0..65535: no sign, space or other
// character. With LeadingZeros::refused, "0" alone is still a port.
std::optional<std::uint16_t> parse_port(std::string_view text, LeadingZeros zeros = LeadingZeros::allowed);

// The pieces between separators, empty ones included: "a,,b" gives "a", ""
// and "b"; a text without the separator (the empty one too) is one piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// Network byte order. The caller has checked that the bytes are there.
constexpr std::uint16_t read_be16(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

constexpr std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
    return std::uint32_t{read_be16(bytes, at)} << 16 | read_be16(bytes, at + 2);
}

constexpr void write_be16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace wsbridge
