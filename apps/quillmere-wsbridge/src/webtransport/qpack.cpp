/*
 * Converts HTTP/3 field sections to header lists and back, using the static table alone. Decoding
 * is a cursor walk: the helpers take the remaining bytes by reference and shorten that span as
 * they read, so calls must follow wire order, the section prefix first and then one field line
 * after another until nothing is left. A failure ends the walk and drops the fields read so far.
 * Encoding appends to one buffer, trying for each field an indexed line, then a static name, then
 * plain literals.
 */
#include "webtransport/qpack.hpp"

#include "webtransport/huffman.hpp"
#include "webtransport/qpack_static_table.hpp"

#include <fmt/format.h>

#include <optional>

namespace wsbridge::h3 {

namespace {

H3Error decompression_failed(std::string message) {
    return H3Error(H3Code::qpack_decompression_failed, std::move(message));
}

// Reads an integer with an N-bit prefix (RFC 7541 §5.1) from the front of
// `bytes`, consuming it. The bits above the prefix are the caller's.
H3Result<std::uint64_t> read_integer(std::span<const std::uint8_t>& bytes, int prefix_bits) {
    if (bytes.empty()) return decompression_failed("field section ends inside an integer");
    const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
    std::uint64_t value = bytes[0] & max_prefix;
    bytes = bytes.subspan(1);
    // A prefix that is not all ones is the whole value; all ones means the rest follows in 7-bit
    // groups, lowest first. With a 6-bit prefix, 0xff 0x23 gives 63 + 35 = 98.
    if (value < max_prefix) return value;
    // At most nine continuation bytes: shifts 0 to 56 carry 63 bits, and adding an 8-bit prefix's
    // 255 still fits in 64 bits. A ninth byte with its top bit set leaves the loop for the error.
    for (int shift = 0; shift <= 56; shift += 7) {
        if (bytes.empty()) return decompression_failed("field section ends inside an integer");
        const std::uint8_t byte = bytes[0];
        bytes = bytes.subspan(1);
        value += std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return value;
    }
    return decompression_failed("integer longer than 62 bits in the field section");
}

// Reads a string literal whose length has an N-bit prefix, with its Huffman
// flag just above the prefix. At most `max_bytes` decoded bytes are accepted.
H3Result<std::string> read_string(std::span<const std::uint8_t>& bytes, int prefix_bits, std::size_t max_bytes) {
    if (bytes.empty()) return decompression_failed("field section ends before a string");
    const bool huffman = (bytes[0] >> prefix_bits) & 1u;
    auto length = read_integer(bytes, prefix_bits);
    if (!length) return length.error();
    // Compared as 64 bits before the cast below, so a huge length is refused rather than narrowed
    // into a small one.
    if (*length > bytes.size())
        return decompression_failed(
            fmt::format("string of {} bytes, but only {} are left in the field section", *length, bytes.size()));
    const auto coded = bytes.first(static_cast<std::size_t>(*length));
    bytes = bytes.subspan(coded.size());
    std::string text;
    if (huffman) {
        if (auto decoded = huffman_decode(coded, text, max_bytes); !decoded)
            return H3Error(H3Code::qpack_decompression_failed, decoded.error());
        return text;
    }
    if (coded.size() > max_bytes)
        return decompression_failed(fmt::format("string of {} bytes exceeds the field section's bound", coded.size()));
    text.assign(coded.begin(), coded.end());
    return text;
}

// The clamp keeps a huge index from wrapping onto a real entry where size_t is 32 bits: the
// clamped value is one past the last entry, so static_field returns nullopt, while the message
// still shows the index received.
H3Result<StaticField> static_entry(std::uint64_t index) {
    const auto field = static_field(static_cast<std::size_t>(std::min<std::uint64_t>(index, STATIC_TABLE_SIZE)));
    if (!field) return decompression_failed(fmt::format("static table index {} is past its end", index));
    return *field;
}

H3Result<void> read_prefix(std::span<const std::uint8_t>& bytes) {
    auto required_insert_count = read_integer(bytes, 8);
    if (!required_insert_count) return required_insert_count.error();
    if (*required_insert_count != 0)
        return decompression_failed(fmt::format(
            "field section needs {} dynamic table entries, but no dynamic table was granted", *required_insert_count));
    // Parsed only to move past it: with no dynamic entries nothing is resolved against a base, so
    // the value and its sign bit are dropped.
    if (auto delta_base = read_integer(bytes, 7); !delta_base) return delta_base.error();
    return {};
}

// Reads one field line (RFC 9204 §4.5.2 to §4.5.6); `room` bounds its
// decoded strings.
H3Result<HeaderField> read_field_line(std::span<const std::uint8_t>& bytes, std::size_t room) {
    // Peeked at, not consumed: the readers below take the same byte again and mask off the pattern
    // bits. The caller must pass a non-empty span.
    const std::uint8_t first = bytes[0];
    if (first & 0x80) {  // indexed field line, T is 0x40
        if ((first & 0x40) == 0) return decompression_failed("indexed field line refers to the dynamic table");
        auto index = read_integer(bytes, 6);
        if (!index) return index.error();
        auto field = static_entry(*index);
        if (!field) return field.error();
        return HeaderField{std::string(field->name), std::string(field->value)};
    }
    if ((first & 0xc0) == 0x40) {  // literal with name reference: N 0x20, T 0x10
        if ((first & 0x10) == 0) return decompression_failed("literal field line refers to the dynamic table");
        auto index = read_integer(bytes, 4);
        if (!index) return index.error();
        auto field = static_entry(*index);
        if (!field) return field.error();
        auto value = read_string(bytes, 7, room);
        if (!value) return value.error();
        return HeaderField{std::string(field->name), std::move(*value)};
    }
    if ((first & 0xe0) == 0x20) {  // literal with literal name: N 0x10, H 0x08
        // Name and value are each held to `room` separately, so together they may pass it;
        // decode_field_section checks the sum.
        auto name = read_string(bytes, 3, room);
        if (!name) return name.error();
        auto value = read_string(bytes, 7, room);
        if (!value) return value.error();
        return HeaderField{std::move(*name), std::move(*value)};
    }
    return decompression_failed("post-base field line refers to the dynamic table");
}

// Mirror of read_integer. `flags` must leave the prefix bits zero, as the two are merged by OR. A
// value equal to the prefix maximum still needs a second byte: with 4 bits, 15 is written as the
// full prefix and 0x00, and 44 as the full prefix and 0x1d (44 - 15 = 29).
void append_integer(std::vector<std::uint8_t>& out, std::uint8_t flags, int prefix_bits, std::uint64_t value) {
    const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
    if (value < max_prefix) {
        out.push_back(static_cast<std::uint8_t>(flags | value));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(flags | max_prefix));
    value -= max_prefix;
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void append_string(std::vector<std::uint8_t>& out, std::uint8_t flags, int prefix_bits, std::string_view text) {
    append_integer(out, flags, prefix_bits, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

H3Result<std::vector<HeaderField>> decode_field_section(std::span<const std::uint8_t> block,
                                                        std::size_t max_section_bytes) {
    if (auto prefix = read_prefix(block); !prefix) return prefix.error();
    std::vector<HeaderField> fields;
    std::size_t section_bytes = 0;
    while (!block.empty()) {
        // Cannot underflow: the check below keeps section_bytes within the maximum whenever
        // another round starts.
        auto field = read_field_line(block, max_section_bytes - section_bytes);
        if (!field) return field.error();
        // The fixed 32 also bounds the number of fields when their strings are empty: 512 at the
        // default of 16384 bytes.
        section_bytes += field->name.size() + field->value.size() + 32;
        if (section_bytes > max_section_bytes)
            return decompression_failed(
                fmt::format("field section is larger than the {} bytes accepted", max_section_bytes));
        fields.push_back(std::move(*field));
    }
    return fields;
}

std::vector<std::uint8_t> encode_field_section(std::span<const HeaderField> fields) {
    std::vector<std::uint8_t> out{0x00, 0x00};  // Required Insert Count 0, Delta Base 0
    for (const auto& field : fields) {
        // Tests whether an index was found, not its value, so entry 0 counts as a match.
        if (const auto index = find_static_field(field.name, field.value)) {
            append_integer(out, 0xc0, 6, *index);
        } else if (const auto name_index = find_static_name(field.name)) {
            append_integer(out, 0x50, 4, *name_index);
            append_string(out, 0x00, 7, field.value);
        } else {
            // 0x20 leaves the Huffman bit, 0x08, clear; the name goes out as given, so
            // lower-casing it is up to the caller.
            append_string(out, 0x20, 3, field.name);
            append_string(out, 0x00, 7, field.value);
        }
    }
    return out;
}

}  // namespace wsbridge::h3
