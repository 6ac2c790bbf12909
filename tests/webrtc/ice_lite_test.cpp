#include "webrtc/ice_lite.hpp"

#include "webrtc/stun.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string_view>
#include <vector>

namespace wsbridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

const IceLiteSession SESSION{{"brdg", "bridgepasswordbridgepass"}, "EsAw"};
const SocketAddress BROWSER_V4{IpAddress::v4({192, 0, 2, 44}), 61234};
const SocketAddress BROWSER_V6{IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b, 0x05}),
                               50000};
constexpr stun::TransactionId TRANSACTION_ID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// How a request departs from the one a browser sends.
struct RequestShape {
    std::uint16_t type = stun::BINDING_REQUEST;
    std::string_view username = "brdg:EsAw";
    bool with_username = true;
    bool use_candidate = true;
    std::string_view key = "bridgepasswordbridgepass";  // the receiver's pwd signs the request
    bool with_integrity = true;
    bool with_fingerprint = true;
};

// A connectivity check as Chromium sends it: USERNAME, its network info,
// ICE-CONTROLLING, USE-CANDIDATE when it nominates, PRIORITY, then
// MESSAGE-INTEGRITY and FINGERPRINT.
Bytes request(const RequestShape& shape) {
    const Bytes network_info{0x00, 0x01, 0x00, 0x0a};
    const Bytes tie_breaker{0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88};
    const Bytes priority{0x6e, 0x7f, 0x1e, 0xff};
    stun::MessageBuilder builder(shape.type, TRANSACTION_ID);
    if (shape.with_username) builder.add(stun::USERNAME, shape.username);
    builder.add(0xC057, network_info).add(stun::ICE_CONTROLLING, tie_breaker);
    if (shape.use_candidate) builder.add(stun::USE_CANDIDATE, Bytes{});
    builder.add(stun::PRIORITY, priority);
    if (shape.with_integrity) builder.add_integrity(shape.key);
    if (shape.with_fingerprint) builder.add_fingerprint();
    auto bytes = builder.finish();
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : Bytes{};
}

TEST(AnswerBindingRequest, AnswersAnAuthenticatedRequestWithAResponseThatVerifies) {
    for (const SocketAddress& source : {BROWSER_V4, BROWSER_V6}) {
        SCOPED_TRACE(source.to_string());
        auto answer = answer_binding_request(SESSION, request({}), source);
        ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
        EXPECT_TRUE(answer->use_candidate);

        auto response = stun::parse_message(answer->response);
        ASSERT_TRUE(response) << fmt::format("{:#}", response.error());
        EXPECT_EQ(response->type, stun::BINDING_SUCCESS);
        EXPECT_EQ(response->transaction_id, TRANSACTION_ID);
        EXPECT_TRUE(stun::verify_integrity(*response, SESSION.local.pwd));
        EXPECT_TRUE(stun::verify_fingerprint(*response));
        const stun::Attribute* mapped = response->find(stun::XOR_MAPPED_ADDRESS);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(*stun::decode_xor_mapped_address(*response, *mapped), source);
        EXPECT_EQ(response->find(stun::USERNAME), nullptr);  // a response names no one
    }
}

TEST(AnswerBindingRequest, ReportsWhetherThePairIsNominated) {
    RequestShape shape;
    shape.use_candidate = false;
    auto answer = answer_binding_request(SESSION, request(shape), BROWSER_V4);
    ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
    EXPECT_FALSE(answer->use_candidate);
}

TEST(AnswerBindingRequest, GivesNoAnswerToAnythingElse) {
    struct Case {
        std::string_view name;
        std::function<Bytes()> datagram;
        std::string_view message;
    };
    const auto shaped = [](auto change) {
        return [change] {
            RequestShape shape;
            change(shape);
            return request(shape);
        };
    };
    const Case cases[] = {
        {"empty", [] { return Bytes{}; },
         "malformed stun message: stun message too short: 0 bytes (need at least 20 for the header)"},
        {"the start of a DTLS ClientHello",
         [] {
             return Bytes{
                 0x16, 0xfe, 0xfd,                    // handshake record, DTLS 1.2
                 0x00, 0x00,                          // epoch
                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // sequence number
                 0x00, 0x7c,                          // record length
                 0x01, 0x00, 0x00, 0x70,              // ClientHello, 112 bytes
                 0x00, 0x00, 0x00,                    // message sequence, fragment offset...
             };
         },
         "malformed stun message: stun message length 64768 disagrees with the 0 bytes after the header"},
        {"truncated request",
         [] {
             Bytes bytes = request({});
             bytes.resize(bytes.size() - 8);
             return bytes;
         },
         "malformed stun message: stun message length 80 disagrees with the 72 bytes after the header"},
        {"Binding indication", shaped([](RequestShape& s) { s.type = stun::BINDING_INDICATION; }),
         "stun message type 0x0011 is not a Binding request"},
        {"Binding success", shaped([](RequestShape& s) { s.type = stun::BINDING_SUCCESS; }),
         "stun message type 0x0101 is not a Binding request"},
        {"no FINGERPRINT", shaped([](RequestShape& s) { s.with_fingerprint = false; }),
         "stun message has no FINGERPRINT"},
        {"bad FINGERPRINT",
         [] {
             Bytes bytes = request({});
             bytes.back() ^= 0x01;
             return bytes;
         },
         "stun FINGERPRINT 0x4ab448c6 does not match 0x4ab448c7"},
        {"no USERNAME", shaped([](RequestShape& s) { s.with_username = false; }), "Binding request has no USERNAME"},
        {"ufrags swapped", shaped([](RequestShape& s) { s.username = "EsAw:brdg"; }),
         R"(Binding request USERNAME "EsAw:brdg" is not "brdg:EsAw")"},
        {"another browser's ufrag", shaped([](RequestShape& s) { s.username = "brdg:Zq9+"; }),
         R"(Binding request USERNAME "brdg:Zq9+" is not "brdg:EsAw")"},
        {"our ufrag alone", shaped([](RequestShape& s) { s.username = "brdg"; }),
         R"(Binding request USERNAME "brdg" is not "brdg:EsAw")"},
        {"a longer ufrag", shaped([](RequestShape& s) { s.username = "brdg:EsAwX"; }),
         R"(Binding request USERNAME "brdg:EsAwX" is not "brdg:EsAw")"},
        {"no MESSAGE-INTEGRITY", shaped([](RequestShape& s) { s.with_integrity = false; }),
         "stun message has no MESSAGE-INTEGRITY"},
        {"signed with another password", shaped([](RequestShape& s) { s.key = "browserpasswordbrowserp"; }),
         "stun MESSAGE-INTEGRITY does not match"},
        {"signed with no password", shaped([](RequestShape& s) { s.key = ""; }),
         "stun MESSAGE-INTEGRITY does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = answer_binding_request(SESSION, c.datagram(), BROWSER_V4);
        ASSERT_FALSE(answer);
        EXPECT_EQ(fmt::format("{:#}", answer.error()), c.message);
    }
}

// A flipped byte of MESSAGE-INTEGRITY, with FINGERPRINT made good again as
// an attacker would: caught by the integrity check.
TEST(AnswerBindingRequest, GivesNoAnswerWhenAnIntegrityByteIsFlipped) {
    const Bytes good = request({});
    auto parsed = stun::parse_message(good);
    ASSERT_TRUE(parsed);
    const std::size_t integrity_at = parsed->find(stun::MESSAGE_INTEGRITY)->offset + stun::ATTRIBUTE_HEADER_BYTES;
    for (std::size_t i = 0; i < stun::MESSAGE_INTEGRITY_BYTES; ++i) {
        SCOPED_TRACE(i);
        Bytes bytes = good;
        bytes[integrity_at + i] ^= 0x80;
        const std::size_t fingerprint_at = bytes.size() - stun::FINGERPRINT_BYTES;
        const std::uint32_t crc =
            stun::crc32(std::span(bytes).first(fingerprint_at - stun::ATTRIBUTE_HEADER_BYTES)) ^ 0x5354554e;
        for (int k = 0; k < 4; ++k) bytes[fingerprint_at + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));

        auto answer = answer_binding_request(SESSION, bytes, BROWSER_V4);
        ASSERT_FALSE(answer);
        EXPECT_EQ(fmt::format("{:#}", answer.error()), "stun MESSAGE-INTEGRITY does not match");
    }
}

TEST(GenerateIceCredentials, MakesFreshCredentialsOfIceChars) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto credentials = generate_ice_credentials();
        ASSERT_TRUE(credentials) << fmt::format("{:#}", credentials.error());
        EXPECT_EQ(credentials->ufrag.size(), 8u);
        EXPECT_EQ(credentials->pwd.size(), 24u);
        EXPECT_TRUE(check_ice_credentials(credentials->ufrag, credentials->pwd));
        EXPECT_TRUE(seen.insert(credentials->ufrag + ":" + credentials->pwd).second);
    }
}

TEST(CheckIceCredentials, HoldsToTheLengthsAndAlphabet) {
    struct Case {
        std::string_view ufrag;
        std::string_view pwd;
        std::string_view message;  // empty: accepted
    };
    const std::string longest(256, 'a');
    const std::string too_long(257, 'a');
    const Case cases[] = {
        {"EsAw", "bP+XJMM09aR8AiX1jdukzR", ""},
        {longest, longest, ""},
        {"EsA", "bP+XJMM09aR8AiX1jdukzR", "ice-ufrag of 3 characters (must be 4 to 256)"},
        {too_long, "bP+XJMM09aR8AiX1jdukzR", "ice-ufrag of 257 characters (must be 4 to 256)"},
        {"Es:w", "bP+XJMM09aR8AiX1jdukzR", "ice-ufrag has a character outside ALPHA DIGIT + /"},
        {"EsAw", "bP+XJMM09aR8AiX1jdukz", "ice-pwd of 21 characters (must be 22 to 256)"},
        {"EsAw", too_long, "ice-pwd of 257 characters (must be 22 to 256)"},
        {"EsAw", "bP+XJMM09aR8AiX1jdukz=", "ice-pwd has a character outside ALPHA DIGIT + /"},
        {"EsAw", "bP+XJMM09aR8AiX1jdukz ", "ice-pwd has a character outside ALPHA DIGIT + /"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto checked = check_ice_credentials(c.ufrag, c.pwd);
        if (c.message.empty()) {
            EXPECT_TRUE(checked) << fmt::format("{:#}", checked.error());
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(fmt::format("{:#}", checked.error()), c.message);
        }
    }
}

}  // namespace
}  // namespace wsbridge
