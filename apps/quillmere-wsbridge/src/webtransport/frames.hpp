#pragma once

#include "webtransport/h3_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// HTTP/3 frames (RFC 9114 §7): type and length as varints, then the payload.
// The reader takes a stream's bytes as they arrive, split anywhere.
namespace wsbridge::h3 {

inline constexpr std::uint64_t FRAME_DATA = 0x0;
inline constexpr std::uint64_t FRAME_HEADERS = 0x1;
inline constexpr std::uint64_t FRAME_CANCEL_PUSH = 0x3;
inline constexpr std::uint64_t FRAME_SETTINGS = 0x4;
inline constexpr std::uint64_t FRAME_PUSH_PROMISE = 0x5;
inline constexpr std::uint64_t FRAME_GOAWAY = 0x7;
inline constexpr std::uint64_t FRAME_MAX_PUSH_ID = 0xd;

// A payload the reader keeps whole is at most this long: HEADERS, SETTINGS
// and PUSH_PROMISE. A peer announcing more is refused before it is buffered.
inline constexpr std::size_t MAX_BUFFERED_PAYLOAD_BYTES = 16 * 1024;

struct Frame {
    std::uint64_t type = 0;
    std::uint64_t length = 0;  // the payload's announced length
    // The payload, for the types the reader keeps; DATA's payload is skipped
    // (the bridge carries nothing in it) and left empty here.
    std::vector<std::uint8_t> payload;
};

// Cuts one stream's bytes into frames. Unknown and reserved (0x1f * N + 0x21)
// types are skipped without being reported. HTTP/2's types with no HTTP/3
// meaning (0x2, 0x6, 0x8, 0x9) are H3_FRAME_UNEXPECTED; a payload too long to
// keep, or a one-varint payload (CANCEL_PUSH, GOAWAY, MAX_PUSH_ID) that is not
// exactly one varint, is H3_FRAME_ERROR. Once it failed the reader returns
// that error again for anything it is given.
class FrameReader {
public:
    // Appends `bytes` and returns the frames they complete, in order. On an
    // error, frames completed earlier in the same call are not returned: the
    // connection closes with the error's code anyway.
    H3Result<std::vector<Frame>> take(std::span<const std::uint8_t> bytes);

    // True when no frame is half read: a stream may end cleanly only here
    // (RFC 9114 §7.1).
    bool at_frame_boundary() const { return stage_ == Stage::header && header_.empty(); }

private:
    enum class Stage { header, payload };

    // Consumes header bytes from `bytes`; true once type and length are known.
    H3Result<bool> read_header(std::span<const std::uint8_t>& bytes);
    H3Result<void> check_header() const;
    // Consumes payload bytes; true once the payload is complete.
    bool read_payload(std::span<const std::uint8_t>& bytes);
    H3Result<void> check_payload() const;

    H3Result<std::vector<Frame>> failed(H3Error error);

    Stage stage_ = Stage::header;
    std::optional<H3Error> failure_;
    std::vector<std::uint8_t> header_;  // at most two varints' worth
    Frame frame_;
    std::uint64_t payload_left_ = 0;
    bool keep_payload_ = false;
    bool report_ = false;
};

// Appends a frame of `type` carrying `payload`.
void append_frame(std::vector<std::uint8_t>& out, std::uint64_t type, std::span<const std::uint8_t> payload);

}  // namespace wsbridge::h3
