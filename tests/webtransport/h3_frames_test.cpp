/*
 * Feeds raw bytes to FrameReader and to the SETTINGS codec and compares what comes out with
 * hand-written expectations. The reader tests share one constant byte stream and one checking
 * helper, so each way of cutting the stream must give the same frames. Refusals are tables of
 * cases, each run on its own input and compared by HTTP/3 error code. The last test joins both
 * halves: settings are encoded, wrapped in a frame, compared byte by byte and decoded again.
 */
#include "webtransport/frames.hpp"
#include "webtransport/settings.hpp"
#include "webtransport/varint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wsbridge::h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two frames the reader reports and two it skips, as one stream's bytes.
const Bytes STREAM = {
    0x04, 0x02, 0x33, 0x01,        // SETTINGS, 2 bytes: H3_DATAGRAM = 1
    0x21, 0x03, 0xaa, 0xbb, 0xcc,  // reserved type 0x21, 3 bytes: skipped
    0x40, 0x7f, 0x00,              // unknown type 0x7f (two-byte varint), empty: skipped
    0x07, 0x01, 0x08,              // GOAWAY, 1 byte: id 8
    0x00, 0x02, 0x01, 0x02,        // DATA, 2 bytes: reported, payload skipped
    0x01, 0x00,                    // HEADERS, empty
};

// The size is an ASSERT because the indexing below it would run past the end of a short vector. In
// a helper it returns from the helper alone, so the calling test carries on. The reserved and
// unknown frames must leave no trace, and DATA must report its length of 2 with an empty payload.
void expect_stream_frames(const std::vector<Frame>& frames) {
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].type, FRAME_SETTINGS);
    EXPECT_EQ(frames[0].payload, (Bytes{0x33, 0x01}));
    EXPECT_EQ(frames[1].type, FRAME_GOAWAY);
    EXPECT_EQ(frames[1].payload, (Bytes{0x08}));
    EXPECT_EQ(frames[2].type, FRAME_DATA);
    EXPECT_EQ(frames[2].length, 2u);
    EXPECT_TRUE(frames[2].payload.empty());
    EXPECT_EQ(frames[3].type, FRAME_HEADERS);
    EXPECT_TRUE(frames[3].payload.empty());
}

// The reader has to keep a half-read type, length or payload between calls. Cuts run from 0 to 21
// inclusive, so an empty first piece and an empty second piece are covered too.
TEST(FrameReader, ReadsFramesSplitAnywhere) {
    // Every split into two pieces, then one byte at a time.
    for (std::size_t cut = 0; cut <= STREAM.size(); ++cut) {
        SCOPED_TRACE(cut);
        FrameReader reader;
        auto first = reader.take(std::span(STREAM).first(cut));
        ASSERT_TRUE(first);
        auto second = reader.take(std::span(STREAM).subspan(cut));
        ASSERT_TRUE(second);
        std::vector<Frame> frames = std::move(*first);
        // Frames from the second piece go after those of the first, since the helper checks order.
        // Where the cut falls decides which call reports a frame, so neither piece has a fixed
        // count of its own.
        for (auto& frame : *second) frames.push_back(std::move(frame));
        expect_stream_frames(frames);
        EXPECT_TRUE(reader.at_frame_boundary());
    }
    FrameReader reader;
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < STREAM.size(); ++i) {
        auto taken = reader.take(std::span(STREAM).subspan(i, 1));
        ASSERT_TRUE(taken);
        // A boundary falls on the byte that completes a frame. For a reported frame that is the
        // call that returns it, and DATA is no exception: it comes out with its last payload byte
        // at index 18, not with its header at 16. The skipped frames return nothing, so their last
        // bytes are named by index: 8 ends the reserved frame (4 to 8) and 11 the unknown one (9
        // to 11).
        EXPECT_EQ(reader.at_frame_boundary(), !taken->empty() || i == 8 || i == 11);
        for (auto& frame : *taken) frames.push_back(std::move(frame));
    }
    expect_stream_frames(frames);
}

// Several cases stop right after the length, which shows that the refusal needs no payload. In the
// oversized ones 0x80 0x00 0x40 0x01 is a four-byte varint for 16385. Nine bytes can't be a single
// varint, whose longest form is eight.
TEST(FrameReader, RefusesBadFrames) {
    struct Case {
        const char* what;
        Bytes bytes;
        H3Code code;
    };
    const Case cases[] = {
        {"HTTP/2 PRIORITY", {0x02, 0x00}, H3Code::frame_unexpected},
        {"HTTP/2 PING", {0x06, 0x00}, H3Code::frame_unexpected},
        {"HTTP/2 WINDOW_UPDATE", {0x08, 0x00}, H3Code::frame_unexpected},
        {"HTTP/2 CONTINUATION", {0x09, 0x00}, H3Code::frame_unexpected},
        // 16 KiB + 1 announced: refused before any payload byte arrives.
        {"HEADERS over the bound", {0x01, 0x80, 0x00, 0x40, 0x01}, H3Code::frame_error},
        {"SETTINGS over the bound", {0x04, 0x80, 0x00, 0x40, 0x01}, H3Code::frame_error},
        {"GOAWAY of two varints", {0x07, 0x02, 0x01, 0x01}, H3Code::frame_error},
        {"GOAWAY of half a varint", {0x07, 0x01, 0x40}, H3Code::frame_error},
        {"MAX_PUSH_ID announcing 9 bytes", {0x0d, 0x09}, H3Code::frame_error},
        {"CANCEL_PUSH, empty", {0x03, 0x00}, H3Code::frame_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameReader reader;
        auto frames = reader.take(c.bytes);
        ASSERT_FALSE(frames);
        EXPECT_EQ(frames.error().code, c.code) << frames.error().describe();
        // An empty HEADERS frame is valid by itself, so an error here can only come from the state
        // the first failure left behind.
        auto again = reader.take(Bytes{0x01, 0x00});
        ASSERT_FALSE(again) << "a failed reader stays failed";
        EXPECT_EQ(again.error().code, c.code);
    }
}

TEST(FrameReader, SkipsLargeDataAndUnknownFramesWithoutKeepingThem) {
    // DATA and unknown types may be as long as the peer likes: they are counted, not kept.
    Bytes bytes{0x00, 0x80, 0x10, 0x00, 0x00};  // DATA, 1 MiB
    FrameReader reader;
    auto header = reader.take(bytes);
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->empty());
    const Bytes chunk(64 * 1024, 0x5a);
    // Sixteen chunks of 65536 bytes make exactly the announced 1048576. The frame is reported
    // once, with the last chunk (i == 15), and the earlier calls succeed with nothing to report.
    for (int i = 0; i < 16; ++i) {
        auto taken = reader.take(chunk);
        ASSERT_TRUE(taken);
        ASSERT_EQ(taken->size(), i == 15 ? 1u : 0u);
    }
    EXPECT_TRUE(reader.at_frame_boundary());
}

// The top two bits of a varint's first byte give its length: 0x40 0x64 is two bytes holding 100,
// and 0x80 0x01 0x00 0x00 is four bytes holding 65536. The payload mixes all four lengths, and
// identifiers without a named constant must not make decoding fail.
TEST(Settings, DecodesChromiumsSettings) {
    // Chromium's control stream: QPACK capacity 65536, field section 16384,
    // blocked streams 100, H3_DATAGRAM, 0xffd277, ENABLE_WEBTRANSPORT, and a
    // GREASE setting.
    const Bytes payload = {
        0x01, 0x80, 0x01, 0x00, 0x00,                          // QPACK_MAX_TABLE_CAPACITY 65536
        0x06, 0x80, 0x00, 0x40, 0x00,                          // MAX_FIELD_SECTION_SIZE 16384
        0x07, 0x40, 0x64,                                      // QPACK_BLOCKED_STREAMS 100
        0x33, 0x01,                                            // H3_DATAGRAM 1
        0x80, 0xff, 0xd2, 0x77, 0x01,                          // 0xffd277 1
        0xab, 0x60, 0x37, 0x42, 0x01,                          // ENABLE_WEBTRANSPORT 1
        0xc0, 0x00, 0x00, 0x00, 0x1a, 0x4c, 0x72, 0x9e, 0x05,  // GREASE 0x1a4c729e 5
    };
    const auto settings = decode_settings(payload);
    ASSERT_TRUE(settings) << settings.error().describe();
    EXPECT_EQ(settings->get(SETTING_QPACK_MAX_TABLE_CAPACITY), 65536u);
    EXPECT_EQ(settings->get(SETTING_MAX_FIELD_SECTION_SIZE), 16384u);
    EXPECT_EQ(settings->get(SETTING_QPACK_BLOCKED_STREAMS), 100u);
    EXPECT_EQ(settings->get(SETTING_H3_DATAGRAM), 1u);
    EXPECT_EQ(settings->get(SETTING_ENABLE_WEBTRANSPORT), 1u);
    EXPECT_EQ(settings->get(0x1a4c729e), 5u);
    // The fallback of 7 differs from both 0 and 1, so neither a default nor a real setting could
    // pass for it.
    EXPECT_EQ(settings->get(SETTING_ENABLE_CONNECT_PROTOCOL, 7), 7u) << "absent: the fallback";
}

TEST(Settings, RefusesBadSettings) {
    struct Case {
        const char* what;
        Bytes payload;
    };
    // The repeated identifier has another setting between its two uses, so comparing neighbours
    // would not find it. The last two cases run out of bytes, one before the value starts and one
    // inside a four-byte varint.
    const Case cases[] = {
        {"a repeated identifier", {0x33, 0x01, 0x06, 0x10, 0x33, 0x01}},
        {"HTTP/2's reserved 0x0", {0x00, 0x01}},
        {"HTTP/2's ENABLE_PUSH 0x2", {0x02, 0x00}},
        {"HTTP/2's MAX_CONCURRENT_STREAMS 0x3", {0x03, 0x64}},
        {"HTTP/2's INITIAL_WINDOW_SIZE 0x4", {0x04, 0x64}},
        {"HTTP/2's MAX_FRAME_SIZE 0x5", {0x05, 0x64}},
        {"H3_DATAGRAM 2", {0x33, 0x02}},
        {"an identifier without a value", {0x33}},
        {"a value cut short", {0x06, 0x80, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto settings = decode_settings(c.payload);
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().code, H3Code::settings_error) << settings.error().describe();
    }
}

// The comparison is on exact bytes, so adding, removing or reordering a server setting means
// changing the expected array and its length byte. The 7 is 2 bytes for the first pair plus 5 for
// the second, whose identifier takes four bytes.
TEST(Settings, OursCarryDatagramsAndWebTransportOnly) {
    std::vector<std::uint8_t> frame;
    append_frame(frame, FRAME_SETTINGS, encode_settings(server_settings()));
    const Bytes expected = {
        0x04, 0x07,                    // SETTINGS, 7 bytes
        0x33, 0x01,                    // H3_DATAGRAM 1
        0xab, 0x60, 0x37, 0x42, 0x01,  // ENABLE_WEBTRANSPORT 1
    };
    EXPECT_EQ(frame, expected);
    // Type and length take one byte each here, so skipping two bytes leaves the bare payload that
    // decode_settings expects. A payload of 64 bytes or more would need a longer length and a
    // larger offset.
    const auto decoded = decode_settings(std::span(frame).subspan(2));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->values.size(), 2u);
}

}  // namespace
}  // namespace wsbridge::h3
