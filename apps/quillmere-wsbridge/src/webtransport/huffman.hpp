#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The static Huffman code HPACK and QPACK use for string literals (RFC 7541
// §5.2 and Appendix B).
namespace wsbridge::h3 {

// Decodes a Huffman-coded string, appending to `out`. An error when the
// padding is longer than 7 bits or not the EOS code's leading ones, when EOS
// itself appears, or when `out` would grow past `max_bytes`.
Result<void> huffman_decode(std::span<const std::uint8_t> coded, std::string& out, std::size_t max_bytes);

// The code of one symbol (0 to 255, or 256 for EOS): its bits, right-aligned,
// and their count. For tests and for encoders.
struct HuffmanCode {
    std::uint32_t bits = 0;
    std::uint8_t length = 0;
};
HuffmanCode huffman_code(std::size_t symbol);

}  // namespace wsbridge::h3
