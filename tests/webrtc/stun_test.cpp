/*
 * Checks the STUN code against the samples of RFC 5769 and against damaged, random and oversized
 * input. A message goes through parse_message, which checks its layout, and then through
 * verify_integrity and verify_fingerprint, which check the HMAC and the CRC;
 * decode_xor_mapped_address reads one attribute of a parsed message. In the other direction
 * MessageBuilder collects attributes in wire order, with add_integrity before add_fingerprint, and
 * finish hands out the bytes or an error. Parsed attributes are views into the datagram, so the
 * bytes have to outlive the message.
 */
#include "webrtc/stun.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 5769's short-term password for all three samples below.
constexpr std::string_view PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz";

// All three samples carry this id. It does more than match answers to requests: an IPv6 address is
// XORed with it as well.
constexpr TransactionId SAMPLE_TRANSACTION_ID{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 §2.1: a Binding request as an ICE agent sends it.
const Bytes SAMPLE_REQUEST = {
    0x00, 0x01, 0x00, 0x58,                          // Binding request, length 88
    0x21, 0x12, 0xa4, 0x42,                          // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,  // transaction id
    0xfa, 0x87, 0xdf, 0xae,                          //
    0x80, 0x22, 0x00, 0x10,                          // SOFTWARE, 16 bytes
    0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,  // "STUN tes"
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74,  // "t client"
    0x00, 0x24, 0x00, 0x04,                          // PRIORITY, 4 bytes
    0x6e, 0x00, 0x01, 0xff,                          //
    0x80, 0x29, 0x00, 0x08,                          // ICE-CONTROLLED, 8 bytes
    0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,  // tie breaker
    0x00, 0x06, 0x00, 0x09,                          // USERNAME, 9 bytes
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,  // "evtj:h6v"
    0x59, 0x20, 0x20, 0x20,                          // "Y", padded with spaces
    0x00, 0x08, 0x00, 0x14,                          // MESSAGE-INTEGRITY, 20 bytes
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56,  // HMAC-SHA1
    0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,  //
    0xc1, 0xb5, 0x71, 0xa2,                          //
    0x80, 0x28, 0x00, 0x04,                          // FINGERPRINT, 4 bytes
    0xe5, 0x7a, 0x3b, 0xcf,                          // CRC-32 ^ 0x5354554e
};

// RFC 5769 §2.2: the answer, mapping 192.0.2.1:32853.
const Bytes SAMPLE_IPV4_RESPONSE = {
    0x01, 0x01, 0x00, 0x3c,                          // Binding success, length 60
    0x21, 0x12, 0xa4, 0x42,                          // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,  // transaction id
    0xfa, 0x87, 0xdf, 0xae,                          //
    0x80, 0x22, 0x00, 0x0b,                          // SOFTWARE, 11 bytes
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,  // "test vec"
    0x74, 0x6f, 0x72, 0x20,                          // "tor", padded with a space
    0x00, 0x20, 0x00, 0x08,                          // XOR-MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0xa1, 0x47,                          // IPv4, port ^ 0x2112
    0xe1, 0x12, 0xa6, 0x43,                          // address ^ cookie
    0x00, 0x08, 0x00, 0x14,                          // MESSAGE-INTEGRITY, 20 bytes
    0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3,  // HMAC-SHA1
    0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53,  //
    0xf0, 0x6b, 0xe7, 0xd7,                          //
    0x80, 0x28, 0x00, 0x04,                          // FINGERPRINT, 4 bytes
    0xc0, 0x7d, 0x4c, 0x96,                          // CRC-32 ^ 0x5354554e
};

// RFC 5769 §2.3: the same answer mapping [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const Bytes SAMPLE_IPV6_RESPONSE = {
    0x01, 0x01, 0x00, 0x48,                          // Binding success, length 72
    0x21, 0x12, 0xa4, 0x42,                          // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,  // transaction id
    0xfa, 0x87, 0xdf, 0xae,                          //
    0x80, 0x22, 0x00, 0x0b,                          // SOFTWARE, 11 bytes
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,  // "test vec"
    0x74, 0x6f, 0x72, 0x20,                          // "tor", padded with a space
    0x00, 0x20, 0x00, 0x14,                          // XOR-MAPPED-ADDRESS, 20 bytes
    0x00, 0x02, 0xa1, 0x47,                          // IPv6, port ^ 0x2112
    0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,  // address ^ (cookie, transaction id)
    0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9,  //
    0x00, 0x08, 0x00, 0x14,                          // MESSAGE-INTEGRITY, 20 bytes
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,  // HMAC-SHA1
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,  //
    0xbf, 0xe3, 0xed, 0x41,                          //
    0x80, 0x28, 0x00, 0x04,                          // FINGERPRINT, 4 bytes
    0xc8, 0xfb, 0x0b, 0x4c,                          // CRC-32 ^ 0x5354554e
};

// The addresses that the two sample responses decode to. Port 32853 is 0x8055, and 0x8055 ^ 0x2112
// = 0xa147, the two bytes both samples have. The first IPv4 byte, 192 or 0xc0, becomes 0xc0 ^ 0x21
// = 0xe1.
const SocketAddress SAMPLE_V4{IpAddress::v4({192, 0, 2, 1}), 32853};
const SocketAddress SAMPLE_V6{
    IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}),
    32853};

std::string text(std::span<const std::uint8_t> value) {
    return std::string(value.begin(), value.end());
}

Bytes u32_bytes(std::uint32_t value) {
    // STUN is big-endian: 0x6e0001ff gives 6e, 00, 01, ff. Each cast keeps the low eight bits of
    // the shifted value.
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes finished(MessageBuilder& builder) {
    // A chain on a temporary builder can be passed in, because the temporary lives until the end
    // of the caller's full expression, after finish has run. On an error the test is marked as
    // failed and gets no bytes, which parse_message then refuses.
    auto bytes = builder.finish();
    EXPECT_TRUE(bytes) << fmt::format("{:#}", bytes.error());
    return bytes ? *bytes : Bytes{};
}

TEST(Crc32, MatchesTheCheckValue) {
    const std::string_view check = "123456789";
    // The standard check value of CRC-32, so crc32 returns the plain checksum; the XOR with
    // 0x5354554e that the samples show for FINGERPRINT is not part of it.
    EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

TEST(ParseMessage, ReadsTheSampleRequest) {
    auto message = parse_message(SAMPLE_REQUEST);
    ASSERT_TRUE(message) << fmt::format("{:#}", message.error());
    EXPECT_EQ(message->type, BINDING_REQUEST);
    EXPECT_EQ(message->transaction_id, SAMPLE_TRANSACTION_ID);

    const std::uint16_t expected_types[] = {SOFTWARE, PRIORITY,          ICE_CONTROLLED,
                                            USERNAME, MESSAGE_INTEGRITY, FINGERPRINT};
    ASSERT_EQ(message->attributes.size(), std::size(expected_types));
    for (std::size_t i = 0; i < std::size(expected_types); ++i)
        EXPECT_EQ(message->attributes[i].type, expected_types[i]);

    const Attribute* username = message->find(USERNAME);
    ASSERT_NE(username, nullptr);
    EXPECT_EQ(text(username->value), "evtj:h6vY");  // the value stops before its padding
    // Offsets count from the start of the datagram to the attribute's own header: 20 for the
    // message header, 20 for SOFTWARE, 8 for PRIORITY and 12 for ICE-CONTROLLED make 60.
    EXPECT_EQ(username->offset, 60u);
    EXPECT_EQ(text(message->find(SOFTWARE)->value), "STUN test client");
    // PRIORITY's header is at 20 + 20 = 40, and its value starts 4 bytes later.
    EXPECT_EQ(message->find(PRIORITY)->value.data(), SAMPLE_REQUEST.data() + 44);  // a view, not a copy
    EXPECT_EQ(message->find(USE_CANDIDATE), nullptr);
}

TEST(VerifyIntegrity, AcceptsTheSamplesWithTheirPassword) {
    // Pointers, because an initializer list of Bytes would copy the samples. The traced size tells
    // them apart: 108, 80 and 92 bytes.
    for (const Bytes* sample : {&SAMPLE_REQUEST, &SAMPLE_IPV4_RESPONSE, &SAMPLE_IPV6_RESPONSE}) {
        SCOPED_TRACE(sample->size());
        auto message = parse_message(*sample);
        ASSERT_TRUE(message) << fmt::format("{:#}", message.error());
        // The HMAC was made before FINGERPRINT was added, with a header length that ends at
        // MESSAGE-INTEGRITY. To match, the check has to count the same way: 80 for the request,
        // although its header says 88.
        auto integrity = verify_integrity(*message, PASSWORD);
        EXPECT_TRUE(integrity) << fmt::format("{:#}", integrity.error());
        auto fingerprint = verify_fingerprint(*message);
        EXPECT_TRUE(fingerprint) << fmt::format("{:#}", fingerprint.error());
    }
}

TEST(VerifyIntegrity, RejectsAnotherPasswordAndAMissingAttribute) {
    auto message = parse_message(SAMPLE_REQUEST);
    ASSERT_TRUE(message);
    // The last letter in the wrong case, the last letter missing, and an empty key. All three get
    // the same mismatch error.
    for (std::string_view key : {"VOkJxbRl1RmTxUk/WvJxBT", "VOkJxbRl1RmTxUk/WvJxB", ""}) {
        SCOPED_TRACE(key);
        auto integrity = verify_integrity(*message, key);
        ASSERT_FALSE(integrity);
        EXPECT_EQ(fmt::format("{:#}", integrity.error()), "stun MESSAGE-INTEGRITY does not match");
    }

    auto bare = parse_message(finished(MessageBuilder(BINDING_REQUEST, SAMPLE_TRANSACTION_ID).add(USERNAME, "a:b")));
    ASSERT_TRUE(bare);
    auto integrity = verify_integrity(*bare, PASSWORD);
    ASSERT_FALSE(integrity);
    // A missing attribute has its own message, apart from a mismatch. The builder adds neither
    // check unless it is asked to.
    EXPECT_EQ(fmt::format("{:#}", integrity.error()), "stun message has no MESSAGE-INTEGRITY");
    auto fingerprint = verify_fingerprint(*bare);
    ASSERT_FALSE(fingerprint);
    EXPECT_EQ(fmt::format("{:#}", fingerprint.error()), "stun message has no FINGERPRINT");
}

TEST(DecodeXorMappedAddress, ReadsTheSampleAddresses) {
    struct Case {
        const Bytes* sample;
        SocketAddress address;
    };
    const Case cases[] = {{&SAMPLE_IPV4_RESPONSE, SAMPLE_V4}, {&SAMPLE_IPV6_RESPONSE, SAMPLE_V6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.to_string());
        auto message = parse_message(*c.sample);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->type, BINDING_SUCCESS);
        const Attribute* attribute = message->find(XOR_MAPPED_ADDRESS);
        ASSERT_NE(attribute, nullptr);
        // Takes the message as well as the attribute, because the IPv6 form needs the transaction
        // id to undo the XOR.
        auto address = decode_xor_mapped_address(*message, *attribute);
        ASSERT_TRUE(address) << fmt::format("{:#}", address.error());
        EXPECT_EQ(*address, c.address);
    }
}

TEST(DecodeXorMappedAddress, RejectsUnknownFamiliesAndWrongSizes) {
    struct Case {
        Bytes value;
        std::string_view message;
    };
    // Three bytes can't hold the 4 that come before the address (a zero byte, the family and the
    // port). After those, IPv4 needs 4 bytes and IPv6 16, hence 8 and 20 in the messages.
    const Case cases[] = {
        {{0x00, 0x01, 0xa1}, "XOR-MAPPED-ADDRESS of 3 bytes"},
        {{0x00, 0x03, 0xa1, 0x47, 1, 2, 3, 4}, "XOR-MAPPED-ADDRESS of unknown family 0x03"},
        {{0x00, 0x01, 0xa1, 0x47, 1, 2, 3}, "XOR-MAPPED-ADDRESS of family 0x01 in 7 bytes (must be 8)"},
        {{0x00, 0x02, 0xa1, 0x47, 1, 2, 3, 4}, "XOR-MAPPED-ADDRESS of family 0x02 in 8 bytes (must be 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto bytes = finished(MessageBuilder(BINDING_SUCCESS, SAMPLE_TRANSACTION_ID).add(XOR_MAPPED_ADDRESS, c.value));
        auto message = parse_message(bytes);
        // The parser accepts these, since it doesn't look into address values; the decoder is what
        // refuses them.
        ASSERT_TRUE(message);
        auto address = decode_xor_mapped_address(*message, *message->find(XOR_MAPPED_ADDRESS));
        ASSERT_FALSE(address);
        EXPECT_EQ(fmt::format("{:#}", address.error()), c.message);
    }
}

// The builder's HMAC and CRC against known answers: each sample rebuilt from
// its fields is the same bytes. The samples pad with spaces, so the padding
// is given where they have it.
TEST(MessageBuilder, RebuildsTheSamplesByteForByte) {
    const Bytes priority = u32_bytes(0x6e0001ff);
    const Bytes tie_breaker = {0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36};
    // The order of the calls is the order on the wire. add_fingerprint has to come last, as its
    // CRC covers the HMAC too. The padding lies under both, so a zero where the sample has a space
    // would change the HMAC and the CRC as well.
    EXPECT_EQ(finished(MessageBuilder(BINDING_REQUEST, SAMPLE_TRANSACTION_ID)
                           .add(SOFTWARE, "STUN test client")
                           .add(PRIORITY, priority)
                           .add(ICE_CONTROLLED, tie_breaker)
                           .add(USERNAME, "evtj:h6vY", ' ')
                           .add_integrity(PASSWORD)
                           .add_fingerprint()),
              SAMPLE_REQUEST);

    for (const auto& [address, sample] :
         {std::pair{SAMPLE_V4, &SAMPLE_IPV4_RESPONSE}, std::pair{SAMPLE_V6, &SAMPLE_IPV6_RESPONSE}}) {
        SCOPED_TRACE(address.to_string());
        EXPECT_EQ(finished(MessageBuilder(BINDING_SUCCESS, SAMPLE_TRANSACTION_ID)
                               .add(SOFTWARE, "test vector", ' ')
                               .add_xor_mapped_address(address)
                               .add_integrity(PASSWORD)
                               .add_fingerprint()),
                  *sample);
    }
}

// Up to the SOFTWARE padding (zero here, a space in the sample) and again for
// XOR-MAPPED-ADDRESS, the response is the sample's bytes; its own integrity
// and fingerprint then verify.
TEST(BuildBindingSuccess, MatchesTheSamplesAndVerifies) {
    // 20 for the header, 4 for the attribute header and 11 for `test vector` put the single
    // padding byte at 35.
    constexpr std::size_t SOFTWARE_PADDING_AT = 35;
    for (const auto& [address, sample] :
         {std::pair{SAMPLE_V4, &SAMPLE_IPV4_RESPONSE}, std::pair{SAMPLE_V6, &SAMPLE_IPV6_RESPONSE}}) {
        SCOPED_TRACE(address.to_string());
        auto response = build_binding_success(SAMPLE_TRANSACTION_ID, address, PASSWORD, "test vector");
        ASSERT_TRUE(response) << fmt::format("{:#}", response.error());
        ASSERT_EQ(response->size(), sample->size());
        // One past the address attribute: 35 + 1 + 4 + 8 = 48 for IPv4, 60 for IPv6. The HMAC
        // after it differs from the sample's, because the zero padding byte is part of its input.
        const std::size_t xor_mapped_end =
            SOFTWARE_PADDING_AT + 1 + 4 + (address.ip.family == IpAddress::Family::v4 ? 8 : 20);
        EXPECT_EQ(Bytes(response->begin(), response->begin() + SOFTWARE_PADDING_AT),
                  Bytes(sample->begin(), sample->begin() + SOFTWARE_PADDING_AT));
        EXPECT_EQ((*response)[SOFTWARE_PADDING_AT], 0);
        EXPECT_EQ(Bytes(response->begin() + SOFTWARE_PADDING_AT + 1, response->begin() + xor_mapped_end),
                  Bytes(sample->begin() + SOFTWARE_PADDING_AT + 1, sample->begin() + xor_mapped_end));

        auto message = parse_message(*response);
        ASSERT_TRUE(message);
        EXPECT_TRUE(verify_integrity(*message, PASSWORD));
        EXPECT_TRUE(verify_fingerprint(*message));
        // Shows that the acceptance above depends on the password.
        EXPECT_FALSE(verify_integrity(*message, "another password entirely"));
    }
}

TEST(BuildBindingSuccess, WritesOnlyTheAddressIntegrityAndFingerprintWithoutSoftware) {
    auto response = build_binding_success(SAMPLE_TRANSACTION_ID, SAMPLE_V4, PASSWORD);
    ASSERT_TRUE(response);
    // Header 20, address 4 + 8, MESSAGE-INTEGRITY 4 + 20, FINGERPRINT 4 + 4: 64 bytes in all.
    EXPECT_EQ(response->size(), 20u + 12 + 24 + 8);
    auto message = parse_message(*response);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->attributes.size(), 3u);
    EXPECT_EQ(message->attributes[0].type, XOR_MAPPED_ADDRESS);
    EXPECT_EQ(message->attributes[1].type, MESSAGE_INTEGRITY);
    EXPECT_EQ(message->attributes[2].type, FINGERPRINT);
    EXPECT_EQ(message->transaction_id, SAMPLE_TRANSACTION_ID);
    EXPECT_EQ(*decode_xor_mapped_address(*message, message->attributes[0]), SAMPLE_V4);
    EXPECT_TRUE(verify_integrity(*message, PASSWORD));
    EXPECT_TRUE(verify_fingerprint(*message));
}

// The sample request with the bytes from `at` on replaced.
Bytes patched(std::size_t at, Bytes replacement) {
    // Overwrites and never inserts, so the size stays at 108 bytes; `at` plus the replacement's
    // length must not go beyond that.
    Bytes bytes = SAMPLE_REQUEST;
    std::copy(replacement.begin(), replacement.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

TEST(ParseMessage, RejectsMalformedMessages) {
    struct Case {
        std::string_view name;
        Bytes datagram;
        std::string_view message;
    };
    // Offsets for reading the rows: the message length is at 2, SOFTWARE's length at 22,
    // MESSAGE-INTEGRITY's at 78 and FINGERPRINT's at 102. SOFTWARE's value starts at 24, so 108 -
    // 24 = 84 bytes remain for the 93 (0x5d) it declares. FINGERPRINT's starts at 104, which
    // leaves 4 for the declared 5.
    const Case cases[] = {
        {"empty", {}, "stun message too short: 0 bytes (need at least 20 for the header)"},
        {"header cut short", Bytes(SAMPLE_REQUEST.begin(), SAMPLE_REQUEST.begin() + 19),
         "stun message too short: 19 bytes (need at least 20 for the header)"},
        {"first bits set (an RTP packet's first byte)", patched(0, {0x80}),
         "not a stun message: the first two bits are not zero"},
        {"length not a multiple of 4", patched(2, {0x00, 0x57}), "stun message length 87 is not a multiple of 4"},
        {"length past the datagram", patched(2, {0x00, 0x5c}),
         "stun message length 92 disagrees with the 88 bytes after the header"},
        {"length short of the datagram", patched(2, {0x00, 0x54}),
         "stun message length 84 disagrees with the 88 bytes after the header"},
        {"cut after the header", Bytes(SAMPLE_REQUEST.begin(), SAMPLE_REQUEST.end() - 8),
         "stun message length 88 disagrees with the 80 bytes after the header"},
        {"bad magic cookie", patched(4, {0x21, 0x12, 0xa4, 0x43}), "stun magic cookie 0x2112a443 is not 0x2112a442"},
        {"attribute overrunning the message", patched(22, {0x00, 0x5d}),
         "stun attribute 0x8022 at offset 20 declares 93 bytes, only 84 remain"},
        {"padding overrunning the message", patched(102, {0x00, 0x05}),
         "stun attribute 0x8028 at offset 100 declares 5 bytes, only 4 remain"},
        {"short MESSAGE-INTEGRITY", patched(78, {0x00, 0x10}), "stun MESSAGE-INTEGRITY of 16 bytes (must be 20)"},
        {"attribute after FINGERPRINT",
         [] {
             Bytes bytes = SAMPLE_REQUEST;
             // The header length goes from 88 to 92 to match the 4 bytes appended below. Without
             // this the length check would refuse the message, and the rule about FINGERPRINT
             // being last would go untested.
             bytes[3] += 4;
             for (std::uint8_t b : {0x00, 0x25, 0x00, 0x00}) bytes.push_back(b);  // USE-CANDIDATE
             return bytes;
         }(),
         "stun attribute at offset 108 follows FINGERPRINT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = parse_message(c.datagram);
        ASSERT_FALSE(message);
        EXPECT_EQ(fmt::format("{:#}", message.error()), c.message);
    }

    // Built rather than patched, so that the lengths agree and only the size of FINGERPRINT is
    // wrong.
    auto long_fingerprint = finished(
        MessageBuilder(BINDING_REQUEST, SAMPLE_TRANSACTION_ID).add(FINGERPRINT, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    auto message = parse_message(long_fingerprint);
    ASSERT_FALSE(message);
    EXPECT_EQ(fmt::format("{:#}", message.error()), "stun FINGERPRINT of 8 bytes (must be 4)");
}

TEST(ParseMessage, RejectsEveryTruncation) {
    // Below 20 bytes the header is incomplete; from 20 to 107 it still says 88 while fewer bytes
    // follow, so each length is refused by one of the two checks.
    for (std::size_t size = 0; size < SAMPLE_REQUEST.size(); ++size) {
        SCOPED_TRACE(size);
        // A copy of just the prefix, so that a read past it is one a sanitizer sees.
        const Bytes prefix(SAMPLE_REQUEST.begin(), SAMPLE_REQUEST.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(parse_message(prefix));
    }
}

// Any one flipped bit of the sample request is caught by the parser, the
// integrity check or the fingerprint.
TEST(VerifyIntegrity, CatchesEveryFlippedBit) {
    for (std::size_t at = 0; at < SAMPLE_REQUEST.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bytes = SAMPLE_REQUEST;
            bytes[at] ^= static_cast<std::uint8_t>(1 << bit);
            auto message = parse_message(bytes);
            // Evaluated left to right, so *message is read only after a successful parse. All
            // three are needed: a flip in the last four bytes, for example, leaves the layout and
            // the HMAC valid, and only the CRC notices.
            const bool accepted = message && verify_integrity(*message, PASSWORD) && verify_fingerprint(*message);
            EXPECT_FALSE(accepted) << "byte " << at << " bit " << bit;
        }
    }
}

// What follows MESSAGE-INTEGRITY is not covered by it, so only FINGERPRINT
// there is read; a repeated attribute counts once, as it first appears.
TEST(ParseMessage, IgnoresAttributesAfterIntegrityAndRepeats) {
    auto bytes = finished(MessageBuilder(BINDING_REQUEST, SAMPLE_TRANSACTION_ID)
                              .add(USERNAME, "first:one")
                              .add(USERNAME, "second:one")
                              .add_integrity(PASSWORD)
                              .add(USE_CANDIDATE, Bytes{})
                              .add_fingerprint());
    auto message = parse_message(bytes);
    ASSERT_TRUE(message) << fmt::format("{:#}", message.error());
    EXPECT_EQ(text(message->find(USERNAME)->value), "first:one");
    EXPECT_EQ(message->find(USE_CANDIDATE), nullptr);
    EXPECT_NE(message->find(FINGERPRINT), nullptr);
    // The HMAC still matches because the check leaves out the 12 bytes behind MESSAGE-INTEGRITY, 4
    // of USE_CANDIDATE and 8 of FINGERPRINT. The CRC below covers USE_CANDIDATE too.
    EXPECT_TRUE(verify_integrity(*message, PASSWORD));
    EXPECT_TRUE(verify_fingerprint(*message));
}

// Random bodies behind a well-formed header: the parser answers for each
// without reading outside the datagram (run under ASan to make that a check).
TEST(ParseMessage, SurvivesRandomBodies) {
    // A fixed seed, so each run sees the same bodies and a failure can be repeated.
    std::mt19937 random(5769);
    std::size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // 0 to 124 bytes in steps of 4, since a length that is not a multiple of 4 is refused.
        const std::size_t body = 4 * (random() % 32);
        Bytes bytes(HEADER_BYTES + body);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        // This line and the next three make the header pass: top two bits clear, the real body
        // length in big-endian order, and the magic cookie copied from the sample. Otherwise
        // nearly every round would end at the header checks.
        bytes[0] &= 0x3f;
        bytes[2] = static_cast<std::uint8_t>(body >> 8);
        bytes[3] = static_cast<std::uint8_t>(body);
        std::copy_n(SAMPLE_REQUEST.begin() + 4, 4, bytes.begin() + 4);
        // Small attribute lengths, so that some messages parse all the way.
        for (std::size_t at = HEADER_BYTES + 2; at < bytes.size(); at += 4) bytes[at] &= random() % 4 == 0 ? 0xff : 0;
        if (auto message = parse_message(bytes)) {
            ++accepted;
            for (const auto& a : message->attributes) {
                // Each value must lie behind the header and inside the buffer. The upper check
                // allows equality, since the last value may stop exactly at the end of the
                // datagram.
                EXPECT_GE(a.value.data(), bytes.data() + HEADER_BYTES);
                EXPECT_LE(a.value.data() + a.value.size(), bytes.data() + bytes.size());
            }
        }
    }
    // Without this the test would also pass if the parser refused every message and the loop over
    // the attributes never ran.
    EXPECT_GT(accepted, 0u);
}

TEST(MessageBuilder, RefusesAnOversizedMessage) {
    // Each value fits a 16-bit length on its own; two of them with their headers, 2 * (40000 + 4)
    // = 80008, do not fit the message's. The error comes out of finish, at the end of the chain of
    // add calls.
    const Bytes big(40000);
    auto bytes = MessageBuilder(BINDING_SUCCESS, SAMPLE_TRANSACTION_ID).add(SOFTWARE, big).add(SOFTWARE, big).finish();
    ASSERT_FALSE(bytes);
    EXPECT_EQ(fmt::format("{:#}", bytes.error()), "stun message body of 80008 bytes exceeds 65535");
}

}  // namespace
}  // namespace wsbridge::stun
