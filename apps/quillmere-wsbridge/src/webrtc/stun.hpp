#pragma once

#include "base/address.hpp"
#include "base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// STUN (RFC 5389, RFC 8489) as far as an ICE-lite responder needs it: reading
// a request, checking its MESSAGE-INTEGRITY and FINGERPRINT, and writing a
// Binding success response. Short-term credentials only.
namespace wsbridge::stun {

inline constexpr std::size_t HEADER_BYTES = 20;
inline constexpr std::size_t ATTRIBUTE_HEADER_BYTES = 4;
inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;

// Message types: method and class folded together as on the wire.
inline constexpr std::uint16_t BINDING_REQUEST = 0x0001;
inline constexpr std::uint16_t BINDING_INDICATION = 0x0011;
inline constexpr std::uint16_t BINDING_SUCCESS = 0x0101;
inline constexpr std::uint16_t BINDING_ERROR = 0x0111;

// Attribute types.
inline constexpr std::uint16_t USERNAME = 0x0006;
inline constexpr std::uint16_t MESSAGE_INTEGRITY = 0x0008;
inline constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t PRIORITY = 0x0024;
inline constexpr std::uint16_t USE_CANDIDATE = 0x0025;
inline constexpr std::uint16_t SOFTWARE = 0x8022;
inline constexpr std::uint16_t FINGERPRINT = 0x8028;
inline constexpr std::uint16_t ICE_CONTROLLED = 0x8029;
inline constexpr std::uint16_t ICE_CONTROLLING = 0x802A;

inline constexpr std::size_t MESSAGE_INTEGRITY_BYTES = 20;  // HMAC-SHA1
inline constexpr std::size_t FINGERPRINT_BYTES = 4;         // CRC-32

using TransactionId = std::array<std::uint8_t, 12>;

struct Attribute {
    std::uint16_t type = 0;
    std::size_t offset = 0;               // of its header, from the start of the message
    std::span<const std::uint8_t> value;  // a view into the message, without padding
};

// A parsed message: views into the datagram it was read from, which must
// outlive it.
struct Message {
    std::uint16_t type = 0;
    TransactionId transaction_id{};
    // In wire order. Those after MESSAGE-INTEGRITY other than FINGERPRINT are
    // left out: RFC 5389 §15.4 has them ignored, and they are not covered by
    // the integrity check.
    std::vector<Attribute> attributes;
    std::span<const std::uint8_t> bytes;  // the whole message

    // The first attribute of that type (later repeats are ignored), or null.
    const Attribute* find(std::uint16_t attribute_type) const;
};

// Reads a datagram as a STUN message. Every length is checked against the
// datagram before it is used: a malformed message is an error, never an
// over-read.
Result<Message> parse_message(std::span<const std::uint8_t> datagram);

// Checks MESSAGE-INTEGRITY with a short-term key (the password; ICE passwords
// are plain ASCII, so SASLprep leaves them as they are).
Result<void> verify_integrity(const Message& message, std::string_view key);

// Checks FINGERPRINT: the CRC-32 of the message before it, XORed with 0x5354554e.
Result<void> verify_fingerprint(const Message& message);

// Reads an XOR-MAPPED-ADDRESS value of the given message.
Result<SocketAddress> decode_xor_mapped_address(const Message& message, const Attribute& attribute);

// CRC-32 as zlib and FINGERPRINT compute it (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// Writes a message attribute by attribute, keeping the header's length up to
// date, so that MESSAGE-INTEGRITY and FINGERPRINT cover what precedes them.
class MessageBuilder {
public:
    MessageBuilder(std::uint16_t type, const TransactionId& transaction_id);

    // Appends an attribute padded to four bytes. Padding may be any value; it
    // is zero unless a caller must reproduce someone else's bytes.
    MessageBuilder& add(std::uint16_t type, std::span<const std::uint8_t> value, std::uint8_t padding = 0);
    MessageBuilder& add(std::uint16_t type, std::string_view value, std::uint8_t padding = 0);
    MessageBuilder& add_xor_mapped_address(const SocketAddress& address);
    MessageBuilder& add_integrity(std::string_view key);
    MessageBuilder& add_fingerprint();

    // The message, or the first step that failed (an oversized attribute or
    // message, or libcrypto refusing the HMAC); the builder is spent after it.
    Result<std::vector<std::uint8_t>> finish();

private:
    void append_header(std::uint16_t type, std::size_t value_bytes);
    void update_length();

    std::vector<std::uint8_t> bytes_;
    std::optional<ErrorChain> error_;  // the first failure, reported by finish()
};

// A Binding success response to `transaction_id`, telling the requester the
// address it was seen from, signed with `key` and fingerprinted. SOFTWARE is
// written only when not empty.
Result<std::vector<std::uint8_t>> build_binding_success(const TransactionId& transaction_id,
                                                        const SocketAddress& mapped, std::string_view key,
                                                        std::string_view software = {});

}  // namespace wsbridge::stun
