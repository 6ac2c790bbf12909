#pragma once

// Builds QPACK field sections the way a browser writes them (static indexes
// and name references, literal names, Huffman-coded strings when asked), for
// the tests' requests. Written from RFC 9204 §4.5 and RFC 7541 §5.
#include "webtransport/huffman.hpp"
#include "webtransport/qpack.hpp"
#include "webtransport/qpack_static_table.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge::h3 {

// How GoogleTest shows a field in a failure.
inline void PrintTo(const HeaderField& field, std::ostream* os) { *os << field.name << ": " << field.value; }

}  // namespace wsbridge::h3

namespace wsbridge::h3::test {

using Bytes = std::vector<std::uint8_t>;

enum class Coding { plain, huffman };

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes huffman_encode(std::string_view text) {
    Bytes out;
    std::uint64_t pending = 0;
    int bits = 0;
    for (const unsigned char c : text) {
        const auto code = huffman_code(c);
        pending = (pending << code.length) | code.bits;
        bits += code.length;
        while (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(pending >> (bits - 8)));
            bits -= 8;
        }
    }
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((pending << (8 - bits)) | (0xffu >> bits)));
    return out;
}

// An integer with an N-bit prefix, `flags` in the bits above it.
inline void append_integer(Bytes& out, std::uint8_t flags, int prefix_bits, std::uint64_t value) {
    const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
    if (value < max_prefix) {
        out.push_back(static_cast<std::uint8_t>(flags | value));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(flags | max_prefix));
    for (value -= max_prefix; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A string whose length has an N-bit prefix and whose H flag sits just above it.
inline void append_string(Bytes& out, std::uint8_t flags, int prefix_bits, std::string_view text, Coding coding) {
    if (coding == Coding::huffman) {
        const Bytes coded = huffman_encode(text);
        append_integer(out, static_cast<std::uint8_t>(flags | (1u << prefix_bits)), prefix_bits, coded.size());
        append(out, coded);
        return;
    }
    append_integer(out, flags, prefix_bits, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

inline Bytes indexed(std::size_t index) {
    Bytes out;
    append_integer(out, 0xc0, 6, index);
    return out;
}

inline Bytes name_reference(std::size_t index, std::string_view value, Coding coding) {
    Bytes out;
    append_integer(out, 0x50, 4, index);
    append_string(out, 0x00, 7, value, coding);
    return out;
}

inline Bytes literal(std::string_view name, std::string_view value, Coding coding) {
    Bytes out;
    append_string(out, 0x20, 3, name, coding);
    append_string(out, 0x00, 7, value, coding);
    return out;
}

// A field section for `fields`, each line in the shortest static form.
inline Bytes request_block(const std::vector<HeaderField>& fields, Coding coding) {
    Bytes out{0x00, 0x00};
    for (const auto& field : fields) {
        if (const auto index = find_static_field(field.name, field.value))
            append(out, indexed(*index));
        else if (const auto name = find_static_name(field.name))
            append(out, name_reference(*name, field.value, coding));
        else
            append(out, literal(field.name, field.value, coding));
    }
    return out;
}

// The extended CONNECT Chromium sends for `new WebTransport(url)`.
inline std::vector<HeaderField> chromium_connect(std::string_view path) {
    return {
        {":method", "CONNECT"},
        {":protocol", "webtransport"},
        {":scheme", "https"},
        {":authority", "localhost:4433"},
        {":path", std::string(path)},
        {"sec-webtransport-http3-draft02", "1"},
        {"origin", "https://localhost:8443"},
        {"user-agent", "Mozilla/5.0 (X11; Linux x86_64)"},
    };
}

inline Bytes connect_block(std::string_view path, Coding coding) {
    return request_block(chromium_connect(path), coding);
}

}  // namespace wsbridge::h3::test
