/*
 * Decodes and encodes QUIC varints, with varint_size choosing the length that append_varint
 * writes.
 */
#include "webtransport/varint.hpp"

namespace wsbridge::h3 {

std::optional<Varint> decode_varint(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    // The top two bits are the length's exponent: 0x41 0x2c has 01, so 2 bytes, and 0x01 followed
    // by 0x2c is 300.
    const std::size_t length = std::size_t{1} << (bytes[0] >> 6);
    if (bytes.size() < length) return std::nullopt;
    std::uint64_t value = bytes[0] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
    return Varint{value, length};
}

std::size_t varint_size(std::uint64_t value) {
    if (value < (std::uint64_t{1} << 6)) return 1;
    if (value < (std::uint64_t{1} << 14)) return 2;
    if (value < (std::uint64_t{1} << 30)) return 4;
    return 8;
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    const std::size_t length = varint_size(value);
    const std::uint8_t length_bits = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
        // The length bits replace the top two of the first byte, so a value above VARINT_MAX would
        // lose its highest bits.
        if (i == 0) byte = static_cast<std::uint8_t>((byte & 0x3f) | length_bits);
        out.push_back(byte);
    }
}

}  // namespace wsbridge::h3
