/*
 * Checks variable-length integers in both directions against known byte strings, including the
 * largest value of each length. One sample table serves two tests: one decodes and re-encodes
 * whole samples, the other cuts them short at each possible point. A separate test covers a form
 * that the decoder accepts but the encoder would not write.
 */
#include "webtransport/varint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wsbridge::h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The top two bits of the first byte give the length and the rest is the value: 0x7b 0xbd starts
// with 01, so two bytes, and leaves 0x3bbd = 15293.
struct Sample {
    Bytes bytes;
    std::uint64_t value;
};

// RFC 9000 Appendix A.1's samples, plus each length's largest value.
const Sample SAMPLES[] = {
    {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652},  // 8 bytes
    {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},                                    // 4 bytes
    {{0x7b, 0xbd}, 15293},                                                    // 2 bytes
    {{0x25}, 37},                                                             // 1 byte
    {{0x3f}, 63},
    {{0x7f, 0xff}, 16383},
    {{0xbf, 0xff, 0xff, 0xff}, 1073741823},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, VARINT_MAX},
};

TEST(Varint, DecodesAndEncodesTheSamples) {
    for (const auto& sample : SAMPLES) {
        SCOPED_TRACE(sample.value);
        Bytes with_tail = sample.bytes;
        with_tail.push_back(0xaa);  // bytes after it are not its own
        const auto decoded = decode_varint(with_tail);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->value, sample.value);
        // The count must exclude the tail, because a caller uses it to find where the next item
        // starts.
        EXPECT_EQ(decoded->bytes, sample.bytes.size());
        EXPECT_EQ(varint_size(sample.value), sample.bytes.size());
        Bytes encoded;
        append_varint(encoded, sample.value);
        EXPECT_EQ(encoded, sample.bytes);
    }
}

TEST(Varint, ReadsANonShortestForm) {
    // RFC 9000 A.1: 0x40 0x25 is 37 in two bytes; decoders accept it.
    const auto decoded = decode_varint(Bytes{0x40, 0x25});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, 37u);
    EXPECT_EQ(decoded->bytes, 2u);
}

TEST(Varint, NeedsMoreWhenTheInputEndsInsideIt) {
    for (const auto& sample : SAMPLES) {
        // Starts at 0, so empty input is covered too, and stops one byte short of the whole
        // sample.
        for (std::size_t cut = 0; cut < sample.bytes.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << sample.value << " cut at " << cut);
            EXPECT_FALSE(decode_varint(std::span(sample.bytes).first(cut)));
        }
    }
}

}  // namespace
}  // namespace wsbridge::h3
