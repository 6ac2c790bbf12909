#include "wire/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string_view>
#include <vector>

// Every allocation of this test binary goes through here, so a test can count
// what the code under test allocates.
namespace {
std::atomic<std::size_t> allocation_count{0};
std::atomic<std::size_t> last_allocation_size{0};
}  // namespace

void* operator new(std::size_t size) {
    ++allocation_count;
    last_allocation_size = size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Not inlined: g++ would otherwise see free() meet operator new and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace wsbridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `size` bytes in a pattern with a period of 256, so that a shifted copy shows.
Bytes counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    return bytes;
}

// A message: the two port bytes as written on the wire, then the payload.
Bytes frame_bytes(std::uint8_t port_high, std::uint8_t port_low, std::size_t payload_size) {
    Bytes bytes{port_high, port_low};
    const Bytes payload = counting(payload_size);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

TEST(DecodeFrame, RejectsShortAndOversizedMessages) {
    struct Case {
        std::size_t size;
        std::string_view message;
    };
    const Case cases[] = {
        {0, "ws frame too short: 0 bytes (need at least 2 for port prefix)"},
        {1, "ws frame too short: 1 bytes (need at least 2 for port prefix)"},
        {4099, "ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
        {65538, "ws frame payload 65536 bytes exceeds MAX_PACKET_BYTES=4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto frame = decode_frame(Bytes(c.size));
        ASSERT_FALSE(frame);
        EXPECT_EQ(fmt::format("{:#}", frame.error()), c.message);
        EXPECT_EQ(frame.error().cause(), nullptr);
    }
}

// The relay keeps only the first 4,098 bytes of a message; the error still
// names the whole message's length, and a message within the limits decodes
// from what was kept.
TEST(DecodeFrame, JudgesAMessageByItsWholeLengthWhenOnlyItsStartWasKept) {
    const Bytes kept = frame_bytes(0x23, 0x29, 4096);  // 4,098 bytes: the most a frame can be
    struct Case {
        std::size_t message_size;
        std::string_view message;
    };
    const Case cases[] = {
        {4099, "ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
        {62914560, "ws frame payload 62914558 bytes exceeds MAX_PACKET_BYTES=4096"},  // 60 MiB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_size);
        auto frame = decode_frame(kept, c.message_size);
        ASSERT_FALSE(frame);
        EXPECT_EQ(fmt::format("{:#}", frame.error()), c.message);
    }
    auto whole = decode_frame(kept, kept.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->port, 0x2329);
    EXPECT_EQ(whole->payload.size(), 4096u);
    auto shorter = decode_frame(kept, 3);  // a 3-byte message in a buffer that holds more
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->payload.size(), 1u);
}

TEST(DecodeFrame, SplitsPortAndPayload) {
    struct Case {
        Bytes message;
        std::uint16_t port;
    };
    const Case cases[] = {
        {frame_bytes(0x23, 0x28, 0), 9000},  // port only: an empty datagram
        {frame_bytes(0x00, 0x00, 1), 0},
        {frame_bytes(0xFF, 0xFF, 7), 65535},
        {frame_bytes(0x01, 0x00, 3), 256},  // high byte first
        {frame_bytes(0x00, 0x01, 3), 1},
        {frame_bytes(0x23, 0x29, MAX_PACKET_BYTES), 9001},  // the largest frame, 4098 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.size());
        auto frame = decode_frame(c.message);
        ASSERT_TRUE(frame) << fmt::format("{:#}", frame.error());
        EXPECT_EQ(frame->port, c.port);
        // a view into the message, not a copy
        EXPECT_EQ(frame->payload.data(), c.message.data() + 2);
        EXPECT_EQ(frame->payload.size(), c.message.size() - 2);
    }
}

TEST(DecodeFrame, AllocatesNothing) {
    const Bytes messages[] = {frame_bytes(0x23, 0x28, 0), frame_bytes(0x23, 0x28, 100),
                              frame_bytes(0xFF, 0xFF, MAX_PACKET_BYTES)};
    std::uint64_t checksum = 0;  // keeps the loop from being optimised away

    const std::size_t before = allocation_count;
    for (int round = 0; round < 10'000; ++round) {
        for (const auto& message : messages) {
            auto frame = decode_frame(message);
            checksum += frame ? frame->port + frame->payload.size() : 1;
        }
    }
    const std::size_t after = allocation_count;

    EXPECT_EQ(after - before, 0u);
    EXPECT_EQ(checksum, 10'000u * (9000 + 9000 + 100 + 65535 + MAX_PACKET_BYTES));
}

TEST(EncodeFrame, WritesThePortThenThePayload) {
    auto empty = encode_frame(9000, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (Bytes{0x23, 0x28}));

    const Bytes payload = counting(MAX_PACKET_BYTES);
    auto largest = encode_frame(65535, payload);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 4098u);
    EXPECT_EQ((*largest)[0], 0xFF);
    EXPECT_EQ((*largest)[1], 0xFF);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), largest->begin() + 2, largest->end()));
}

// The frame goes out as the message body unchanged: one allocation, sized exactly.
TEST(EncodeFrame, AllocatesOnceAndExactly) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, MAX_PACKET_BYTES}) {
        SCOPED_TRACE(size);
        const Bytes payload(size, 0xAB);
        const std::size_t before = allocation_count;
        auto frame = encode_frame(1, payload);
        const std::size_t after = allocation_count;
        ASSERT_TRUE(frame);
        EXPECT_EQ(after - before, 1u);
        EXPECT_EQ(last_allocation_size, size + 2);
        EXPECT_EQ(frame->capacity(), frame->size());
    }
}

TEST(EncodeFrame, RejectsOversizedDatagrams) {
    for (std::size_t size : {MAX_PACKET_BYTES + 1, std::size_t{65507}}) {
        SCOPED_TRACE(size);
        auto frame = encode_frame(9000, Bytes(size));
        ASSERT_FALSE(frame);
        EXPECT_EQ(fmt::format("{:#}", frame.error()),
                  fmt::format("udp datagram {} bytes exceeds MAX_PACKET_BYTES=4096", size));
    }
}

// A datagram received behind two free bytes becomes its message where it lies:
// the port written into them, nothing allocated, the same bytes as encode_frame.
TEST(EncodeFrameInPlace, WritesThePortInFrontWithoutACopy) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1200}, MAX_PACKET_BYTES}) {
        SCOPED_TRACE(size);
        Bytes room(2 + size, 0x00);
        const Bytes payload = counting(size);
        std::copy(payload.begin(), payload.end(), room.begin() + 2);
        const std::size_t before = allocation_count;
        auto message = encode_frame_in_place(0x2328, room);
        const std::size_t after = allocation_count;
        ASSERT_TRUE(message);
        EXPECT_EQ(after - before, 0u);
        EXPECT_EQ(message->data(), room.data()) << "a view of the room, not a copy";
        EXPECT_EQ(Bytes(message->begin(), message->end()), *encode_frame(0x2328, payload));
    }
}

// A datagram too long to relay is refused as encode_frame refuses it; a room
// without the two bytes in front is the caller's mistake, named as such.
TEST(EncodeFrameInPlace, RejectsOversizedDatagramsAndMissingRoom) {
    struct Case {
        std::size_t room;
        std::string message;
    };
    const Case cases[] = {
        {2 + MAX_PACKET_BYTES + 1, "udp datagram 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
        {2 + MAX_PACKET_BYTES + 2, "udp datagram 4098 bytes exceeds MAX_PACKET_BYTES=4096"},
        {1, "no room for the port in front of a 1 byte buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        Bytes room(c.room);
        auto message = encode_frame_in_place(9000, room);
        ASSERT_FALSE(message);
        EXPECT_EQ(fmt::format("{:#}", message.error()), c.message);
    }
}

TEST(FrameCodec, DecodingAnEncodedFrameGivesBackPortAndPayload) {
    std::mt19937 random(20240611);  // fixed seed: failures reproduce
    std::uniform_int_distribution<int> port_of(0, 65535);
    std::uniform_int_distribution<std::size_t> size_of(0, MAX_PACKET_BYTES);
    std::uniform_int_distribution<int> byte_of(0, 255);

    for (int round = 0; round < 3000; ++round) {
        const auto port = static_cast<std::uint16_t>(port_of(random));
        // the two ends of the size range first, then random sizes
        const std::size_t size = round == 0 ? 0 : round == 1 ? MAX_PACKET_BYTES : size_of(random);
        Bytes payload(size);
        for (auto& b : payload) b = static_cast<std::uint8_t>(byte_of(random));

        auto encoded = encode_frame(port, payload);
        ASSERT_TRUE(encoded) << size;
        auto decoded = decode_frame(*encoded);
        ASSERT_TRUE(decoded) << size;
        ASSERT_EQ(decoded->port, port);
        ASSERT_TRUE(std::equal(payload.begin(), payload.end(), decoded->payload.begin(), decoded->payload.end()))
            << "port " << port << ", " << size << " bytes";
    }
}

}  // namespace
}  // namespace wsbridge
