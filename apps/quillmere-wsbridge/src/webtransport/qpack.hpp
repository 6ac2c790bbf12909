#pragma once

#include "webtransport/h3_error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// QPACK field sections (RFC 9204) with the static table only: this server
// grants no dynamic table (its QPACK_MAX_TABLE_CAPACITY is the default 0), so
// a section referring to one is an error, and nothing is ever blocked.
namespace wsbridge::h3 {

struct HeaderField {
    std::string name;
    std::string value;

    bool operator==(const HeaderField&) const = default;
};

// A section's size as RFC 9114 §4.2.2 counts it (name + value + 32 per
// field); the decoder refuses one larger than this.
inline constexpr std::size_t MAX_FIELD_SECTION_BYTES = 16 * 1024;

// Decodes a HEADERS frame's payload. Static-table references, literals and
// Huffman-coded strings are read; a dynamic-table reference, a non-zero
// Required Insert Count, a truncated or overlong integer or string, a bad
// Huffman string, or a section over `max_section_bytes` is
// QPACK_DECOMPRESSION_FAILED.
H3Result<std::vector<HeaderField>> decode_field_section(std::span<const std::uint8_t> block,
                                                        std::size_t max_section_bytes = MAX_FIELD_SECTION_BYTES);

// Encodes a field section for the peer: a field in the static table by its
// index, one whose name is there by a static name reference and a literal
// value, others as literal name and value; no Huffman coding.
std::vector<std::uint8_t> encode_field_section(std::span<const HeaderField> fields);

}  // namespace wsbridge::h3
