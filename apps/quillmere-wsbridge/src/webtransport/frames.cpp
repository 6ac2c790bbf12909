/*
 * Splits an HTTP/3 stream into frames, however its bytes are cut into chunks, and writes frames.
 * FrameReader::take() alternates between a header stage and a payload stage, and keeps partial
 * headers and payloads in members between calls. The header is checked before any payload is
 * buffered, the payload once it is complete. The first error is kept and returned by every later
 * call, since the reader does not resume after it.
 */
#include "webtransport/frames.hpp"

#include "webtransport/varint.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wsbridge::h3 {

namespace {

// These types are refused outright, unlike unknown ones, which are skipped.
bool is_http2_only_type(std::uint64_t type) {
    return type == 0x2 || type == 0x6 || type == 0x8 || type == 0x9;
}

// The frames whose payload the connection reads; others are skipped.
bool keeps_payload(std::uint64_t type) {
    return type == FRAME_HEADERS || type == FRAME_SETTINGS || type == FRAME_PUSH_PROMISE ||
           type == FRAME_CANCEL_PUSH || type == FRAME_GOAWAY || type == FRAME_MAX_PUSH_ID;
}

// A subset of keeps_payload(), so check_payload() has the bytes to decode.
bool is_single_varint_type(std::uint64_t type) {
    return type == FRAME_CANCEL_PUSH || type == FRAME_GOAWAY || type == FRAME_MAX_PUSH_ID;
}

// The reader reports the frames the connection acts on; DATA only so that a
// request stream can tell DATA before HEADERS.
bool is_reported(std::uint64_t type) {
    return type == FRAME_DATA || keeps_payload(type);
}

}  // namespace

H3Result<std::vector<Frame>> FrameReader::take(std::span<const std::uint8_t> bytes) {
    if (failure_) return *failure_;
    std::vector<Frame> frames;
    // The second condition finishes a frame of length 0 whose header used up the input; otherwise
    // it would wait for the next chunk.
    while (!bytes.empty() || (stage_ == Stage::payload && payload_left_ == 0)) {
        if (stage_ == Stage::header) {
            auto complete = read_header(bytes);
            // Frames completed earlier in this call are not returned with the error.
            if (!complete) return failed(complete.error());
            if (!*complete) break;
            continue;
        }
        if (!read_payload(bytes)) break;
        if (auto checked = check_payload(); !checked) return failed(checked.error());
        // A DATA frame is reported with its length but an empty payload, and only after its last
        // byte has passed.
        if (report_) frames.push_back(std::move(frame_));
        frame_ = Frame{};
        stage_ = Stage::header;
    }
    return frames;
}

H3Result<std::vector<Frame>> FrameReader::failed(H3Error error) {
    failure_ = error;
    return error;
}

H3Result<bool> FrameReader::read_header(std::span<const std::uint8_t>& bytes) {
    // Take one byte at a time until both varints are whole: a header is at
    // most 16 bytes, and the rest of `bytes` stays for the payload.
    while (!bytes.empty()) {
        header_.push_back(bytes.front());
        bytes = bytes.subspan(1);
        const auto type = decode_varint(header_);
        // A failed decode here means more bytes are needed. For 01 40 64 the type is known after
        // 01, but the length needs both 40 and 64 and comes to 100.
        if (!type) continue;
        const auto length = decode_varint(std::span(header_).subspan(type->bytes));
        if (!length) continue;
        frame_ = Frame{type->value, length->value, {}};
        header_.clear();
        if (auto checked = check_header(); !checked) return checked.error();
        keep_payload_ = keeps_payload(frame_.type);
        report_ = is_reported(frame_.type);
        payload_left_ = frame_.length;
        // check_header() has already capped the length, so a peer's announced size cannot force a
        // larger allocation.
        if (keep_payload_) frame_.payload.reserve(frame_.length);
        stage_ = Stage::payload;
        return true;
    }
    // The bytes so far stay in header_, and the next call continues from them.
    return false;
}

H3Result<void> FrameReader::check_header() const {
    if (is_http2_only_type(frame_.type))
        return H3Error(H3Code::frame_unexpected,
                       fmt::format("frame type {:#x} is HTTP/2's and has no meaning in HTTP/3", frame_.type));
    // Nine bytes can never be one varint, so this fails before they arrive. A length of 0 passes
    // here and fails in check_payload().
    if (is_single_varint_type(frame_.type) && frame_.length > VARINT_MAX_BYTES)
        return H3Error(H3Code::frame_error, fmt::format("frame type {:#x} announces {} payload bytes, more than "
                                                        "one varint", frame_.type, frame_.length));
    if (keeps_payload(frame_.type) && frame_.length > MAX_BUFFERED_PAYLOAD_BYTES)
        return H3Error(H3Code::frame_error,
                       fmt::format("frame type {:#x} announces {} payload bytes, more than the {} kept",
                                   frame_.type, frame_.length, MAX_BUFFERED_PAYLOAD_BYTES));
    return {};
}

bool FrameReader::read_payload(std::span<const std::uint8_t>& bytes) {
    // The minimum is taken in 64 bits, as a skipped frame may be longer than size_t holds. With 10
    // bytes left and 4 at hand, 4 are taken and 6 remain.
    const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
    if (keep_payload_) frame_.payload.insert(frame_.payload.end(), bytes.begin(), bytes.begin() + taken);
    bytes = bytes.subspan(taken);
    payload_left_ -= taken;
    return payload_left_ == 0;
}

H3Result<void> FrameReader::check_payload() const {
    if (!is_single_varint_type(frame_.type)) return {};
    const auto value = decode_varint(frame_.payload);
    // Trailing bytes are an error too: 05 00 decodes as a varint of one byte, but the payload has
    // two.
    if (!value || value->bytes != frame_.payload.size())
        return H3Error(H3Code::frame_error,
                       fmt::format("frame type {:#x} must carry exactly one varint, not {} bytes", frame_.type,
                                   frame_.payload.size()));
    return {};
}

// Appends to `out` without clearing it. `payload` must not point into `out`, which may reallocate
// as it grows.
void append_frame(std::vector<std::uint8_t>& out, std::uint64_t type, std::span<const std::uint8_t> payload) {
    append_varint(out, type);
    append_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace wsbridge::h3
