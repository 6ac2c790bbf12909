// The bytes a rejected client receives, written to the TCP stream by hand.

#include "io/rejection.hpp"
#include "wire/server_hello.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace wsbridge {
namespace {

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// The frame header for each length form, then the payload, then the Close.
TEST(FailureReplyFrames, UseTheShortestLengthFormAndEndWithACloseWithoutStatus) {
    struct Case {
        std::size_t payload_size;
        std::string header;
    };
    const Case cases[] = {
        // 81: FIN + text opcode; then the length, unmasked (server frames are never masked).
        {0, "81" "00"},                                 // 7-bit length 0
        {125, "81" "7d"},                               // 7-bit length, its largest value
        {126, "81" "7e" "007e"},                        // 126: a 16-bit length follows
        {65535, "81" "7e" "ffff"},                      // 16-bit length, its largest value
        {65536, "81" "7f" "0000000000010000"},          // 127: a 64-bit length follows
    };
    const std::string close = "88" "00";  // FIN + Close opcode, empty payload: no status code, no reason
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload_size);
        const std::string payload(c.payload_size, 'x');
        const auto frames = failure_reply_frames(payload);
        EXPECT_EQ(hex(frames), c.header + hex(payload) + close);
    }
}

TEST(FailureReplyFrames, CarryAReplyTooLongForTheSixteenBitForm) {
    // A host name long enough to push the reply past 64 KiB: the resolver
    // would refuse it, and the reply quotes it back in the error text.
    const auto reply =
        ServerHello::failure(fmt::format("resolve host {}: Name or service not known", std::string(70'000, 'h')))
            .to_json();
    ASSERT_GT(reply.size(), 0xffffu);
    const auto frames = failure_reply_frames(reply);
    EXPECT_EQ(hex(frames.substr(0, 10)), "81" "7f" + fmt::format("{:016x}", reply.size()));
    EXPECT_EQ(frames.substr(10, reply.size()), reply);
    EXPECT_EQ(hex(frames.substr(10 + reply.size())), "8800");
}

}  // namespace
}  // namespace wsbridge
