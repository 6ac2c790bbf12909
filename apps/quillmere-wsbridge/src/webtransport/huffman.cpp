#include "webtransport/huffman.hpp"

#include <fmt/format.h>

#include <array>

namespace wsbridge::h3 {

namespace {

constexpr std::size_t SYMBOLS = 257;  // the 256 byte values and EOS
constexpr std::size_t EOS = 256;
constexpr std::size_t MAX_CODE_BITS = 30;

// Each symbol's code length, from RFC 7541 Appendix B. The code is canonical:
// codes of one length are consecutive in symbol order, and each length's
// first code follows the previous length's last, shifted left. So the
// lengths alone give every code.
constexpr std::array<std::uint8_t, SYMBOLS> CODE_LENGTHS = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0x00
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 0x10
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // ' ' to '/'
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // '0' to '?'
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // '@' to 'O'
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   // 'P' to '_'
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // '`' to 'o'
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 'p' to 0x7f
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 0x80
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 0x90
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 0xa0
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 0xb0
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 0xc0
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 0xd0
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 0xe0
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 0xf0
    30,                                                              // EOS
};

// The canonical code's tables: per length, its first code and where its
// symbols start in `sorted`; `sorted` lists the symbols by (length, symbol).
struct CanonicalCode {
    std::array<std::uint32_t, MAX_CODE_BITS + 1> first{};
    std::array<std::uint16_t, MAX_CODE_BITS + 1> count{};
    std::array<std::uint16_t, MAX_CODE_BITS + 1> offset{};
    std::array<std::uint16_t, SYMBOLS> sorted{};
    std::array<std::uint32_t, SYMBOLS> code{};
};

constexpr CanonicalCode make_canonical_code() {
    CanonicalCode table{};
    for (auto length : CODE_LENGTHS) ++table.count[length];
    std::uint32_t next = 0;
    std::uint16_t position = 0;
    for (std::size_t length = 1; length <= MAX_CODE_BITS; ++length) {
        next = (next + table.count[length - 1]) << 1;
        table.first[length] = next;
        table.offset[length] = position;
        std::uint32_t assigned = next;
        for (std::size_t symbol = 0; symbol < SYMBOLS; ++symbol) {
            if (CODE_LENGTHS[symbol] != length) continue;
            table.sorted[position++] = static_cast<std::uint16_t>(symbol);
            table.code[symbol] = assigned++;
        }
    }
    return table;
}

constexpr CanonicalCode CODE = make_canonical_code();

// A complete prefix code (Kraft's sum is exactly one): a typo in the lengths
// above breaks this before any test runs.
constexpr bool is_complete_code() {
    std::uint64_t sum = 0;
    for (auto length : CODE_LENGTHS) sum += std::uint64_t{1} << (MAX_CODE_BITS - length);
    return sum == std::uint64_t{1} << MAX_CODE_BITS;
}
static_assert(is_complete_code());

}  // namespace

HuffmanCode huffman_code(std::size_t symbol) {
    if (symbol >= SYMBOLS) return {};
    return {CODE.code[symbol], CODE_LENGTHS[symbol]};
}

Result<void> huffman_decode(std::span<const std::uint8_t> coded, std::string& out, std::size_t max_bytes) {
    std::uint32_t code = 0;
    std::size_t length = 0;
    for (const std::uint8_t byte : coded) {
        for (int bit = 7; bit >= 0; --bit) {
            code = (code << 1) | ((byte >> bit) & 1u);
            ++length;
            const std::uint32_t rank = code - CODE.first[length];
            if (code < CODE.first[length] || rank >= CODE.count[length]) {
                if (length == MAX_CODE_BITS) return ErrorChain("huffman string holds no valid code");
                continue;
            }
            const std::uint16_t symbol = CODE.sorted[CODE.offset[length] + rank];
            if (symbol == EOS) return ErrorChain("huffman string holds the EOS symbol");
            if (out.size() >= max_bytes)
                return ErrorChain(fmt::format("huffman string decodes to more than {} bytes", max_bytes));
            out.push_back(static_cast<char>(symbol));
            code = 0;
            length = 0;
        }
    }
    // What is left must be padding: fewer than 8 bits, all ones (EOS's start).
    if (length > 7) return ErrorChain(fmt::format("huffman string ends with {} bits of padding", length));
    if (code != (std::uint32_t{1} << length) - 1) return ErrorChain("huffman padding is not all ones");
    return {};
}

}  // namespace wsbridge::h3
