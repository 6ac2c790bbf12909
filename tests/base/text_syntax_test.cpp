#include "base/text_syntax.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace wsbridge {
namespace {

TEST(ParsePort, TakesOneToFiveDigitsUpTo65535) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> allowed;  // with leading zeros allowed
        std::optional<std::uint16_t> refused;  // with leading zeros refused
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"9", 9, 9},
        {"80", 80, 80},
        {"65535", 65535, 65535},
        {"080", 80, std::nullopt},
        {"00000", 0, std::nullopt},
        {"065535", std::nullopt, std::nullopt},  // six digits, whatever their value
        {"65536", std::nullopt, std::nullopt},
        {"99999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+80", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 80", std::nullopt, std::nullopt},
        {"80 ", std::nullopt, std::nullopt},
        {"8a", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {std::string_view("8\0"
                          "0",
                          3),
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(parse_port(c.text), c.allowed);
        EXPECT_EQ(parse_port(c.text, LeadingZeros::allowed), c.allowed);
        EXPECT_EQ(parse_port(c.text, LeadingZeros::refused), c.refused);
    }
}

TEST(Split, KeepsEveryPieceEmptyOnesIncluded) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> pieces;
    };
    const Case cases[] = {
        {"", {""}},      {"a", {"a"}},           {"a,b", {"a", "b"}},     {"a,,b", {"a", "", "b"}},
        {",", {"", ""}}, {",a,", {"", "a", ""}}, {"a b,c", {"a b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(split(c.text, ','), c.pieces);
    }
}

TEST(Split, PiecesAreViewsIntoTheText) {
    const std::string text = "10.0.0.1 10.0.0.2";
    const auto pieces = split(text, ' ');
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].data(), text.data());
    EXPECT_EQ(pieces[1].data(), text.data() + 9);
}

TEST(ByteOrder, ReadsAndWritesNetworkOrder) {
    const std::array<std::uint8_t, 6> bytes = {
        0x12, 0x34,              // a 16-bit number at 0
        0xfe, 0xdc, 0xba, 0x98,  // a 32-bit number at 2
    };
    EXPECT_EQ(read_be16(bytes), 0x1234);
    EXPECT_EQ(read_be16(bytes, 4), 0xba98);
    EXPECT_EQ(read_be16(bytes, 1), 0x34fe);
    EXPECT_EQ(read_be32(bytes, 2), 0xfedcba98u);
    EXPECT_EQ(read_be32(bytes), 0x1234fedcu);

    std::array<std::uint8_t, 4> written{};
    write_be16(written, 1, 0xabcd);
    EXPECT_EQ(written, (std::array<std::uint8_t, 4>{0x00, 0xab, 0xcd, 0x00}));
    write_be16(written, 0, 0x0001);
    EXPECT_EQ(written, (std::array<std::uint8_t, 4>{0x00, 0x01, 0xcd, 0x00}));
}

// Usable where a constant is wanted, as a header's fixed fields are.
static_assert(read_be16(std::array<std::uint8_t, 2>{0x01, 0x02}) == 0x0102);
static_assert(read_be32(std::array<std::uint8_t, 4>{0x21, 0x12, 0xa4, 0x42}) == 0x2112a442);

}  // namespace
}  // namespace wsbridge
