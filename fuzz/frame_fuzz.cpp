// Decodes arbitrary messages and checks, beyond the sanitizers: exactly the
// messages of 2 to 4098 bytes decode, as a view into the message; encoding a
// decoded frame gives back the message byte for byte in an exactly sized
// buffer; and any datagram up to the limit encodes and decodes back.
#include "wire/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "frame_fuzz: %s (message of %zu bytes)\n", what, size);
    std::abort();
}

void check_decode(std::span<const std::uint8_t> message) {
    const auto frame = wsbridge::decode_frame(message);
    const bool valid = message.size() >= 2 && message.size() <= 2 + wsbridge::MAX_PACKET_BYTES;
    if (frame.has_value() != valid) fail("decode accepted the wrong sizes", message.size());
    if (!frame) return;

    if (frame->port != (message[0] << 8 | message[1])) fail("port is not big-endian", message.size());
    if (frame->payload.data() != message.data() + 2 || frame->payload.size() != message.size() - 2)
        fail("payload is not a view behind the port", message.size());

    // Round trip: encode(decode(x)) == x.
    const auto encoded = wsbridge::encode_frame(frame->port, frame->payload);
    if (!encoded) fail("a decoded frame does not encode", message.size());
    if (!std::equal(encoded->begin(), encoded->end(), message.begin(), message.end()))
        fail("encode(decode(x)) differs from x", message.size());
    if (encoded->capacity() != encoded->size()) fail("encoded buffer is not sized exactly", message.size());
}

// The same bytes as a datagram, under the port its first two bytes name.
void check_encode(std::span<const std::uint8_t> datagram) {
    const auto port = static_cast<std::uint16_t>(datagram.size() >= 2 ? datagram[0] << 8 | datagram[1] : 0);
    const auto encoded = wsbridge::encode_frame(port, datagram);
    if (encoded.has_value() != (datagram.size() <= wsbridge::MAX_PACKET_BYTES))
        fail("encode accepted the wrong sizes", datagram.size());
    if (!encoded) return;

    const auto decoded = wsbridge::decode_frame(*encoded);
    if (!decoded || decoded->port != port ||
        !std::equal(decoded->payload.begin(), decoded->payload.end(), datagram.begin(), datagram.end()))
        fail("decode(encode(p, d)) differs from (p, d)", datagram.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_decode(bytes);
    check_encode(bytes);
    return 0;
}
