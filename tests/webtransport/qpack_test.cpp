/*
 * Checks the Huffman coder, the static table and the field section coder from the bottom up,
 * mostly against fixed bytes, so a break in a lower layer shows in its own test before it shows in
 * the QPACK ones. The Huffman tests come first because later blocks carry Huffman strings.
 * Decoding is tested for what it accepts, for the error code it gives on malformed input, and for
 * the size bound it keeps. Encoding is compared byte for byte and then read back through the
 * decoder. The tests share constant samples and the `decoded` helper, and don't depend on the
 * order they run in.
 */
#include "webtransport/huffman.hpp"
#include "webtransport/qpack.hpp"
#include "webtransport/qpack_static_table.hpp"

#include "webtransport/field_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wsbridge::h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace test;

// The fields of a section, or one naming the error.
std::vector<HeaderField> decoded(const Bytes& block) {
    const auto fields = decode_field_section(block);
    // A failure becomes a one-field list, so a comparison with the expected fields fails and
    // prints the reason, and callers need no check of their own before comparing.
    if (!fields) return {{"decode error", fields.error().describe()}};
    return *fields;
}

// One string in both forms, so the same row can test decoding and encoding.
struct HuffmanSample {
    std::string text;
    Bytes coded;
};

// RFC 7541 Appendix C.4 and C.6: every string its examples Huffman-code.
const HuffmanSample HUFFMAN_SAMPLES[] = {
    {"www.example.com", {0xf1, 0xe3, 0xc2, 0xe5, 0xf2, 0x3a, 0x6b, 0xa0, 0xab, 0x90, 0xf4, 0xff}},
    {"no-cache", {0xa8, 0xeb, 0x10, 0x64, 0x9c, 0xbf}},
    {"custom-key", {0x25, 0xa8, 0x49, 0xe9, 0x5b, 0xa9, 0x7d, 0x7f}},
    {"custom-value", {0x25, 0xa8, 0x49, 0xe9, 0x5b, 0xb8, 0xe8, 0xb4, 0xbf}},
    {"302", {0x64, 0x02}},
    {"307", {0x64, 0x0e, 0xff}},
    {"private", {0xae, 0xc3, 0x77, 0x1a, 0x4b}},
    {"gzip", {0x9b, 0xd9, 0xab}},
    {"Mon, 21 Oct 2013 20:13:21 GMT",
     {0xd0, 0x7a, 0xbe, 0x94, 0x10, 0x54, 0xd4, 0x44, 0xa8, 0x20, 0x05, 0x95, 0x04, 0x0b, 0x81, 0x66, 0xe0, 0x82,
      0xa6, 0x2d, 0x1b, 0xff}},
    {"Mon, 21 Oct 2013 20:13:22 GMT",
     {0xd0, 0x7a, 0xbe, 0x94, 0x10, 0x54, 0xd4, 0x44, 0xa8, 0x20, 0x05, 0x95, 0x04, 0x0b, 0x81, 0x66, 0xe0, 0x84,
      0xa6, 0x2d, 0x1b, 0xff}},
    {"https://www.example.com",
     {0x9d, 0x29, 0xad, 0x17, 0x18, 0x63, 0xc7, 0x8f, 0x0b, 0x97, 0xc8, 0xe9, 0xae, 0x82, 0xae, 0x43, 0xd3}},
    {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
     {0x94, 0xe7, 0x82, 0x1d, 0xd7, 0xf2, 0xe6, 0xc7, 0xb3, 0x35, 0xdf, 0xdf, 0xcd, 0x5b, 0x39, 0x60,
      0xd5, 0xaf, 0x27, 0x08, 0x7f, 0x36, 0x72, 0xc1, 0xab, 0x27, 0x0f, 0xb5, 0x29, 0x1f, 0x95, 0x87,
      0x31, 0x60, 0x65, 0xc0, 0x03, 0xed, 0x4e, 0xe5, 0xb1, 0x06, 0x3d, 0x50, 0x07}},
};

TEST(Huffman, DecodesTheRfcSamples) {
    for (const auto& sample : HUFFMAN_SAMPLES) {
        SCOPED_TRACE(sample.text);
        std::string text;
        // The limit is far above the longest sample, so only the coding itself can make this fail.
        const auto decoded = huffman_decode(sample.coded, text, 1024);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(text, sample.text);
        // RoundTripsEveryByte feeds the decoder from this encoder, so it is pinned to known bytes
        // here; a fault shared by both directions would otherwise cancel out.
        EXPECT_EQ(huffman_encode(sample.text), sample.coded) << "the test's encoder agrees";
    }
}

TEST(Huffman, CodesOutsideTheSamplesMatchTheTable) {
    // Symbols no sample uses, from RFC 7541 Appendix B.
    struct Case {
        // Wider than a byte because the last row asks for symbol 256, the end-of-string code.
        std::size_t symbol;
        // The code is right-aligned in the word: '<' is 0x7ffc with length 15, which means
        // 111111111111100. Leading zeros would be lost without the separate length.
        std::uint32_t bits;
        std::uint8_t length;
    };
    const Case cases[] = {
        {0, 0x1ff8, 13},      {1, 0x7fffd8, 23},    {9, 0xffffea, 24},    {10, 0x3ffffffc, 30},
        {'<', 0x7ffc, 15},    {'\\', 0x7fff0, 19},  {'~', 0x1ffd, 13},    {127, 0xffffffc, 28},
        {128, 0xfffe6, 20},   {195, 0x7fff1, 19},   {208, 0x7fff2, 19},   {220, 0xffffffd, 28},
        {249, 0xffffffe, 28}, {255, 0x3ffffee, 26}, {256, 0x3fffffff, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        const auto code = huffman_code(c.symbol);
        EXPECT_EQ(code.bits, c.bits);
        EXPECT_EQ(code.length, c.length);
    }
}

TEST(Huffman, RoundTripsEveryByte) {
    std::string all;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // never end. The string starts with a zero byte, which push_back keeps like the rest.
    for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
    std::string text;
    // The output is exactly 256 bytes long, so this also shows that the limit is inclusive.
    ASSERT_TRUE(huffman_decode(huffman_encode(all), text, 256));
    EXPECT_EQ(text, all);
}

TEST(Huffman, RefusesBadPaddingEosAndOverlongOutput) {
    struct Case {
        const char* what;
        Bytes coded;
        std::size_t max_bytes;
    };
    // "302" takes 6 + 5 + 5 = 16 bits and fills two bytes with no padding, so a following 0xff is
    // a whole byte of padding, one bit more than the seven allowed. "307" takes 6 + 5 + 6 = 17
    // bits, which leaves seven padding bits in its third byte; 0xfe makes the last of them zero.
    const Case cases[] = {
        {"padding not all ones", {0x64, 0x0e, 0xfe}, 16},        // "307", last bit 0
        {"eight bits of padding", {0x64, 0x02, 0xff}, 16},       // "302", then a whole byte of ones
        {"EOS inside the string", {0xff, 0xff, 0xff, 0xfc}, 16},  // 30 ones, then 00
        {"more than allowed", {0x64, 0x02}, 2},                   // "302" into 2 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        EXPECT_FALSE(huffman_decode(c.coded, text, c.max_bytes));
        // A refused string may leave partial output behind, but even then it must not have grown
        // past the limit.
        EXPECT_LE(text.size(), c.max_bytes);
    }
}

TEST(QpackStaticTable, HoldsTheEntriesThisServerUses) {
    struct Case {
        std::size_t index;
        std::string_view name;
        std::string_view value;
    };
    const Case cases[] = {
        {0, ":authority", ""},    {1, ":path", "/"},         {15, ":method", "CONNECT"}, {17, ":method", "GET"},
        {23, ":scheme", "https"}, {24, ":status", "103"},    {25, ":status", "200"},     {27, ":status", "404"},
        {67, ":status", "400"},   {71, ":status", "500"},    {90, "origin", ""},         {95, "user-agent", ""},
        {98, "x-frame-options", "sameorigin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const auto field = static_field(c.index);
        // Stops here on an empty result, since the next lines dereference it.
        ASSERT_TRUE(field);
        EXPECT_EQ(field->name, c.name);
        EXPECT_EQ(field->value, c.value);
    }
    // Valid indexes run from 0 to 98, so the table's size is the first one that must be refused.
    EXPECT_FALSE(static_field(STATIC_TABLE_SIZE));
}

TEST(Qpack, DecodesRfc9204SampleB1) {
    // RFC 9204 B.1: a literal with a static name reference, no dynamic table.
    const Bytes block = {0x00, 0x00, 0x51, 0x0b, 0x2f, 0x69, 0x6e, 0x64, 0x65, 0x78, 0x2e, 0x68, 0x74, 0x6d, 0x6c};
    // After the two prefix bytes, 0x51 is 0101 0001: a name reference into the static table, index
    // 1, which is ":path". 0x0b is a plain string length of 11, the size of "/index.html".
    const auto fields = decode_field_section(block);
    ASSERT_TRUE(fields) << fields.error().describe();
    EXPECT_EQ(*fields, (std::vector<HeaderField>{{":path", "/index.html"}}));
}

TEST(Qpack, DecodesChromiumsExtendedConnect) {
    // The field lines Chromium writes: static indexes and name references,
    // literal names, Huffman-coded strings.
    const Bytes block = connect_block("/0123456789abcdef0123456789abcdef", Coding::huffman);
    const auto fields = decode_field_section(block);
    ASSERT_TRUE(fields) << fields.error().describe();
    const std::vector<HeaderField> expected = {
        {":method", "CONNECT"},
        {":protocol", "webtransport"},
        {":scheme", "https"},
        {":authority", "localhost:4433"},
        {":path", "/0123456789abcdef0123456789abcdef"},
        {"sec-webtransport-http3-draft02", "1"},
        {"origin", "https://localhost:8443"},
        {"user-agent", "Mozilla/5.0 (X11; Linux x86_64)"},
    };
    // The comparison covers order as well as content, so the pseudo-header fields must come out
    // ahead of the others, as they were written.
    EXPECT_EQ(*fields, expected);
    // The string coding must not show in the result: the same request without Huffman gives the
    // same list.
    EXPECT_EQ(decoded(connect_block("/0123456789abcdef0123456789abcdef", Coding::plain)), expected);
}

TEST(Qpack, RefusesDynamicReferencesAndBrokenSections) {
    struct Case {
        const char* what;
        Bytes block;
    };
    // Each block has one fault, so a refusal can be tied to it. 0xd1 in the first row is a valid
    // static line; only the prefix is wrong. 0xff 0x24 reads as 63 + 36 = 99, one past the table.
    // 0xff 0x80 promises another integer byte that never comes. 0x23 announces a three-byte name
    // and two bytes follow. In the last row, 0x81 marks one Huffman byte, and 0xfe is neither a
    // complete symbol nor padding of ones.
    const Case cases[] = {
        {"Required Insert Count 1", {0x01, 0x00, 0xd1}},
        {"no prefix", {}},
        {"half a prefix", {0x00}},
        {"indexed, dynamic", {0x00, 0x00, 0x80}},
        {"indexed, post-base", {0x00, 0x00, 0x10}},
        {"name reference, dynamic", {0x00, 0x00, 0x40, 0x00}},
        {"name reference, post-base", {0x00, 0x00, 0x00, 0x00}},
        {"static index 99", {0x00, 0x00, 0xff, 0x24}},
        {"integer cut short", {0x00, 0x00, 0xff, 0x80}},
        {"integer over 62 bits", {0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"value longer than the block", {0x00, 0x00, 0x51, 0x05, 0x2f}},
        {"literal name cut short", {0x00, 0x00, 0x23, 0x61, 0x62}},
        {"literal name without a value", {0x00, 0x00, 0x21, 0x61}},
        {"bad Huffman value", {0x00, 0x00, 0x51, 0x81, 0xfe}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fields = decode_field_section(c.block);
        ASSERT_FALSE(fields);
        // The code matters as much as the refusal, since it tells the peer which kind of error
        // ended the exchange.
        EXPECT_EQ(fields.error().code, H3Code::qpack_decompression_failed) << fields.error().describe();
    }
}

TEST(Qpack, BoundsTheDecodedSection) {
    // 32 + 5 + 1 per ":path /" field: 8 of them are 304 bytes.
    Bytes block{0x00, 0x00};
    // 0xc1 is 11 000001, an indexed line for static entry 1. One byte on the wire costs 38 in the
    // decoded size, which is why the bound has to count decoded fields and not input.
    for (int i = 0; i < 8; ++i) block.push_back(0xc1);
    EXPECT_TRUE(decode_field_section(block, 304));
    // One byte below the exact size must fail, so the two calls fix the bound as inclusive.
    const auto over = decode_field_section(block, 303);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, H3Code::qpack_decompression_failed);
    // A Huffman string may not expand past the bound either.
    Bytes wide{0x00, 0x00};
    // '0' has a five-bit code, so 400 of them pack into 250 bytes. That is under the limit of 300
    // while the decoded text is over it, so a check on the coded length alone would let this
    // through.
    append(wide, name_reference(1, std::string(400, '0'), Coding::huffman));
    EXPECT_FALSE(decode_field_section(wide, 300));
}

TEST(Qpack, EncodesResponsesThePeerCanRead) {
    struct Case {
        std::vector<HeaderField> fields;
        Bytes expected;
    };
    // The rows cover the three line forms the encoder picks from: a full static match, a static
    // name with a literal value, and a literal name. 0x5f 0x09 fills a four-bit prefix, 15 + 9 =
    // 24. 0x27 0x15 fills a three-bit one, 7 + 21 = 28, the length of
    // "sec-webtransport-http3-draft".
    const Case cases[] = {
        {{{":status", "200"}}, {0x00, 0x00, 0xd9}},  // static 25
        {{{":status", "404"}}, {0x00, 0x00, 0xdb}},  // static 27
        {{{":status", "400"}}, {0x00, 0x00, 0xff, 0x04}},  // static 67: 63 + 4
        {{{":status", "429"}}, {0x00, 0x00, 0x5f, 0x09, 0x03, '4', '2', '9'}},  // name of static 24
        {{{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}},
         {0x00, 0x00, 0xd9, 0x27, 0x15, 's', 'e', 'c', '-', 'w', 'e', 'b', 't', 'r', 'a', 'n', 's', 'p', 'o', 'r',
          't', '-', 'h', 't', 't', 'p', '3', '-', 'd', 'r', 'a', 'f', 't', 0x07, 'd', 'r', 'a', 'f', 't', '0', '2'}},
    };
    for (const auto& c : cases) {
        // The last field's value tells the rows apart, as two of them start with status 200. It
        // needs at least one field in each row.
        SCOPED_TRACE(c.fields.back().value);
        const auto block = encode_field_section(c.fields);
        EXPECT_EQ(block, c.expected);
        EXPECT_EQ(decoded(block), c.fields);
    }
}

}  // namespace
}  // namespace wsbridge::h3
