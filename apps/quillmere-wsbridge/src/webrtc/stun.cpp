/*
 * Reads, checks and writes STUN messages over plain byte buffers. On the reading side
 * parse_message validates the header and walks the attributes once, and the verify and decode
 * functions then work on the views it recorded without repeating its size checks. On the writing
 * side MessageBuilder appends attributes behind a header whose length it refreshes each time,
 * keeps the first error, and reports it in finish(). Order matters there: the integrity covers
 * what was added before it, and the fingerprint must come last. Both sides share integrity_of,
 * crc32 and address_mask, so they compute the same values.
 */
#include "webrtc/stun.hpp"

#include "base/text_syntax.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace wsbridge::stun {

namespace {

constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554e;
constexpr std::size_t MAX_BODY_BYTES = 0xFFFF;  // the header's length field is 16 bits
constexpr std::uint8_t FAMILY_V4 = 0x01;
constexpr std::uint8_t FAMILY_V6 = 0x02;

using Digest = std::array<std::uint8_t, MESSAGE_INTEGRITY_BYTES>;

// High byte first, the network order STUN uses: 0x2112 is written as 21 12.
void append_u16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    append_u16(bytes, static_cast<std::uint16_t>(value >> 16));
    append_u16(bytes, static_cast<std::uint16_t>(value));
}

// Rounds up to a multiple of four: 0 stays 0, 5 becomes 8, 20 stays 20. The mask is built as a
// size_t so that its upper bits are ones at full width.
std::size_t padded(std::size_t value_bytes) {
    return (value_bytes + 3) & ~std::size_t{3};
}

// The cookie then the transaction id: what XOR-MAPPED-ADDRESS masks a v6
// address with (a v4 address and the port use only the cookie's first bytes).
std::array<std::uint8_t, 16> address_mask(const TransactionId& transaction_id) {
    // The first four bytes are MAGIC_COOKIE in wire order and must stay equal to it, because the
    // port is masked from the constant itself.
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(transaction_id.begin(), transaction_id.end(), mask.begin() + 4);
    return mask;
}

// A null return or a length other than 20 counts as a failure, so a partly filled digest is never
// handed out.
Result<Digest> hmac_sha1(std::string_view key, std::span<const std::uint8_t> data) {
    Digest digest{};
    unsigned int digest_bytes = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), digest.data(),
             &digest_bytes) == nullptr ||
        digest_bytes != digest.size())
        return ErrorChain("libcrypto could not compute HMAC-SHA1");
    return digest;
}

// The integrity of a message whose bytes end just before its MESSAGE-INTEGRITY
// attribute: the header's length is made to count up to the end of that
// attribute, as if nothing followed it (RFC 5389 §15.4).
Result<Digest> integrity_of(std::span<const std::uint8_t> before_attribute, std::string_view key) {
    // Works on a copy because the length field is rewritten, while the caller's bytes must stay as
    // they are. The input must hold at least the 20-byte header or the subtraction would wrap;
    // parsed offsets start at 20 and a builder starts with a full header. With 60 bytes before the
    // attribute the length becomes 60 - 20 + 4 + 20 = 64.
    std::vector<std::uint8_t> covered(before_attribute.begin(), before_attribute.end());
    const std::size_t body = covered.size() - HEADER_BYTES + ATTRIBUTE_HEADER_BYTES + MESSAGE_INTEGRITY_BYTES;
    write_be16(covered, 2, static_cast<std::uint16_t>(body));
    return hmac_sha1(key, covered);
}

// Each entry is its index after eight shift steps, lowest bit first. Index 128 shifts down to 1 in
// seven steps, and the eighth turns it into 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr auto CRC_TABLE = make_crc_table();

// The size test comes first because the reads at offsets 2 and 4 rely on it. The length must match
// exactly, so trailing bytes are refused as well as missing ones: a length of 12 needs a datagram
// of 32 bytes.
Result<void> check_header(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < HEADER_BYTES)
        return ErrorChain(fmt::format("stun message too short: {} bytes (need at least {} for the header)",
                                      datagram.size(), HEADER_BYTES));
    if ((datagram[0] & 0xC0) != 0) return ErrorChain("not a stun message: the first two bits are not zero");
    const std::uint16_t length = read_be16(datagram, 2);
    if (length % 4 != 0) return ErrorChain(fmt::format("stun message length {} is not a multiple of 4", length));
    if (HEADER_BYTES + length != datagram.size())
        return ErrorChain(fmt::format("stun message length {} disagrees with the {} bytes after the header", length,
                                      datagram.size() - HEADER_BYTES));
    if (const std::uint32_t cookie = read_be32(datagram, 4); cookie != MAGIC_COOKIE)
        return ErrorChain(fmt::format("stun magic cookie {:#010x} is not {:#010x}", cookie, MAGIC_COOKIE));
    return {};
}

// Attributes of another type pass untouched. The verify functions depend on this check: they read
// 20 or 4 bytes from the value without testing its size again.
Result<void> check_fixed_size(const Attribute& attribute, std::uint16_t type, std::size_t size, std::string_view name) {
    if (attribute.type == type && attribute.value.size() != size)
        return ErrorChain(fmt::format("stun {} of {} bytes (must be {})", name, attribute.value.size(), size));
    return {};
}

// Reads the attributes after the header. The header check made the body a
// whole number of 4-byte words, so every attribute header fits; only a value
// can overrun.
Result<void> read_attributes(Message& message) {
    const auto bytes = message.bytes;
    bool after_integrity = false;
    bool after_fingerprint = false;
    for (std::size_t offset = HEADER_BYTES; offset < bytes.size();) {
        if (after_fingerprint)
            return ErrorChain(fmt::format("stun attribute at offset {} follows FINGERPRINT", offset));
        const std::uint16_t type = read_be16(bytes, offset);
        const std::size_t declared = read_be16(bytes, offset + 2);
        const std::size_t room = bytes.size() - offset - ATTRIBUTE_HEADER_BYTES;
        // Comparing the padded size keeps the next offset aligned and within the message. In a
        // 32-byte message the attribute at offset 20 has room for 8 bytes: a declared 5 pads to 8
        // and ends the walk at 32, while a declared 9 pads to 12 and is refused.
        if (padded(declared) > room)
            return ErrorChain(fmt::format("stun attribute {:#06x} at offset {} declares {} bytes, only {} remain", type,
                                          offset, declared, room));
        const Attribute attribute{type, offset, bytes.subspan(offset + ATTRIBUTE_HEADER_BYTES, declared)};
        if (auto ok = check_fixed_size(attribute, MESSAGE_INTEGRITY, MESSAGE_INTEGRITY_BYTES, "MESSAGE-INTEGRITY"); !ok)
            return std::move(ok).error();
        if (auto ok = check_fixed_size(attribute, FINGERPRINT, FINGERPRINT_BYTES, "FINGERPRINT"); !ok)
            return std::move(ok).error();

        // The flag is updated only after this line, so the first MESSAGE-INTEGRITY is itself kept
        // and a second one is dropped. Dropped attributes have still had their sizes checked.
        if (!after_integrity || attribute.type == FINGERPRINT) message.attributes.push_back(attribute);
        after_integrity = after_integrity || attribute.type == MESSAGE_INTEGRITY;
        after_fingerprint = attribute.type == FINGERPRINT;
        offset += ATTRIBUTE_HEADER_BYTES + padded(declared);
    }
    return {};
}

}  // namespace

// The pointer leads into the attributes vector, so it is valid only while that vector is alive and
// unchanged.
const Attribute* Message::find(std::uint16_t attribute_type) const {
    auto it = std::find_if(attributes.begin(), attributes.end(),
                           [&](const Attribute& a) { return a.type == attribute_type; });
    return it == attributes.end() ? nullptr : &*it;
}

Result<Message> parse_message(std::span<const std::uint8_t> datagram) {
    if (auto ok = check_header(datagram); !ok) return std::move(ok).error();
    Message message;
    message.type = read_be16(datagram, 0);
    // The id fills bytes 8 to 19, after the type, the length and the cookie; check_header has made
    // sure they exist.
    std::copy_n(datagram.begin() + 8, message.transaction_id.size(), message.transaction_id.begin());
    // Must be set before read_attributes, which walks these bytes.
    message.bytes = datagram;
    if (auto ok = read_attributes(message); !ok) return std::move(ok).error();
    return message;
}

Result<void> verify_integrity(const Message& message, std::string_view key) {
    const Attribute* attribute = message.find(MESSAGE_INTEGRITY);
    if (attribute == nullptr) return ErrorChain("stun message has no MESSAGE-INTEGRITY");
    auto expected = integrity_of(message.bytes.first(attribute->offset), key);
    if (!expected) return std::move(expected).error().context("cannot check stun MESSAGE-INTEGRITY");
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // reveal how much of a digest was right. Both sides are 20 bytes, as check_fixed_size ensured.
    if (CRYPTO_memcmp(expected->data(), attribute->value.data(), expected->size()) != 0)
        return ErrorChain("stun MESSAGE-INTEGRITY does not match");
    return {};
}

Result<void> verify_fingerprint(const Message& message) {
    const Attribute* attribute = message.find(FINGERPRINT);
    if (attribute == nullptr) return ErrorChain("stun message has no FINGERPRINT");
    // Unlike integrity_of, this needs no rewritten length: FINGERPRINT is the last attribute, so
    // the length in the header already counts it.
    const std::uint32_t expected = crc32(message.bytes.first(attribute->offset)) ^ FINGERPRINT_XOR;
    const std::uint32_t found = read_be32(attribute->value, 0);
    if (found != expected)
        return ErrorChain(fmt::format("stun FINGERPRINT {:#010x} does not match {:#010x}", found, expected));
    return {};
}

// The value holds an unused byte, the family, the masked port and the masked address, so 8 bytes
// for v4 and 20 for v6. The first byte is not examined.
Result<SocketAddress> decode_xor_mapped_address(const Message& message, const Attribute& attribute) {
    const auto value = attribute.value;
    if (value.size() < 4) return ErrorChain(fmt::format("XOR-MAPPED-ADDRESS of {} bytes", value.size()));
    const auto mask = address_mask(message.transaction_id);
    const std::uint8_t family = value[1];
    // Zero stands for an unknown family and is turned into an error on the next line.
    const std::size_t address_bytes = family == FAMILY_V4 ? 4 : family == FAMILY_V6 ? 16 : 0;
    if (address_bytes == 0) return ErrorChain(fmt::format("XOR-MAPPED-ADDRESS of unknown family {:#04x}", family));
    if (value.size() != 4 + address_bytes)
        return ErrorChain(fmt::format("XOR-MAPPED-ADDRESS of family {:#04x} in {} bytes (must be {})", family,
                                      value.size(), 4 + address_bytes));

    SocketAddress address;
    // The port is masked with the cookie's upper half, 0x2112: port 5000 is 0x1388 and travels as
    // 0x329A.
    address.port = static_cast<std::uint16_t>(read_be16(value, 2) ^ (MAGIC_COOKIE >> 16));
    address.ip.family = family == FAMILY_V4 ? IpAddress::Family::v4 : IpAddress::Family::v6;
    // XOR undoes itself, so the mask that hid the address also restores it: 5E 12 A4 43 gives
    // 127.0.0.1.
    for (std::size_t i = 0; i < address_bytes; ++i) address.ip.bytes[i] = value[4 + i] ^ mask[i];
    return address;
}

// Starting from all ones makes leading zero bytes count, and the last inversion completes the
// standard form: the text "123456789" gives 0xCBF43926, and no bytes give 0.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) crc = CRC_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Lays down the 20-byte header that the other methods assume is there. The length starts at 0 and
// is overwritten in place as attributes arrive.
MessageBuilder::MessageBuilder(std::uint16_t type, const TransactionId& transaction_id) {
    bytes_.reserve(128);  // a Binding response with every attribute fits
    append_u16(bytes_, type);
    append_u16(bytes_, 0);
    append_u32(bytes_, MAGIC_COOKIE);
    bytes_.insert(bytes_.end(), transaction_id.begin(), transaction_id.end());
}

// The size written is the one without padding; a reader rounds it up itself.
void MessageBuilder::append_header(std::uint16_t type, std::size_t value_bytes) {
    append_u16(bytes_, type);
    append_u16(bytes_, static_cast<std::uint16_t>(value_bytes));
}

// Also catches what the per-attribute limit lets through: a value of 65535 bytes pads to 65536,
// which with its header is too much for the length field. An earlier error is kept, so finish()
// names the first cause.
void MessageBuilder::update_length() {
    const std::size_t body = bytes_.size() - HEADER_BYTES;
    if (body > MAX_BODY_BYTES && !error_)
        error_ = ErrorChain(fmt::format("stun message body of {} bytes exceeds {}", body, MAX_BODY_BYTES));
    write_be16(bytes_, 2, static_cast<std::uint16_t>(body));
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, std::span<const std::uint8_t> value, std::uint8_t padding) {
    // An oversized value is left out and only the error is recorded, so chained calls can go on
    // and the caller checks once, in finish().
    if (value.size() > MAX_BODY_BYTES) {
        if (!error_)
            error_ = ErrorChain(
                fmt::format("stun attribute {:#06x} of {} bytes exceeds {}", type, value.size(), MAX_BODY_BYTES));
        return *this;
    }
    append_header(type, value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    // Adds zero to three bytes; a value of 5 bytes gets 3.
    bytes_.resize(bytes_.size() + padded(value.size()) - value.size(), padding);
    update_length();
    return *this;
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, std::string_view value, std::uint8_t padding) {
    return add(type, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()), padding);
}

MessageBuilder& MessageBuilder::add_xor_mapped_address(const SocketAddress& address) {
    TransactionId transaction_id{};
    // Takes the transaction id back out of the header already written, so the mask always matches
    // the message being built.
    std::copy_n(bytes_.begin() + 8, transaction_id.size(), transaction_id.begin());
    const auto mask = address_mask(transaction_id);
    const bool v4 = address.ip.family == IpAddress::Family::v4;
    const std::size_t address_bytes = v4 ? 4 : 16;

    std::vector<std::uint8_t> value{0, v4 ? FAMILY_V4 : FAMILY_V6};
    append_u16(value, static_cast<std::uint16_t>(address.port ^ (MAGIC_COOKIE >> 16)));
    for (std::size_t i = 0; i < address_bytes; ++i) value.push_back(address.ip.bytes[i] ^ mask[i]);
    return add(XOR_MAPPED_ADDRESS, value);
}

MessageBuilder& MessageBuilder::add_integrity(std::string_view key) {
    // Covers the attributes added so far, so those that need protection must come earlier. The
    // length integrity_of assumes is the one add() then leaves in the header.
    auto digest = integrity_of(bytes_, key);
    if (!digest) {
        if (!error_) error_ = std::move(digest).error().context("cannot write stun MESSAGE-INTEGRITY");
        return *this;
    }
    return add(MESSAGE_INTEGRITY, *digest);
}

// The length must already count the FINGERPRINT attribute when the CRC is taken.
MessageBuilder& MessageBuilder::add_fingerprint() {
    const std::size_t attribute_offset = bytes_.size();
    // With 60 bytes written so far the length becomes 60 - 20 + 4 + 4 = 48, the same value
    // update_length() sets once the attribute is in place. Nothing may be added afterwards:
    // read_attributes refuses an attribute that follows FINGERPRINT.
    write_be16(
        bytes_, 2,
        static_cast<std::uint16_t>(attribute_offset - HEADER_BYTES + ATTRIBUTE_HEADER_BYTES + FINGERPRINT_BYTES));
    const std::uint32_t crc = crc32(bytes_) ^ FINGERPRINT_XOR;
    append_header(FINGERPRINT, FINGERPRINT_BYTES);
    append_u32(bytes_, crc);
    update_length();
    return *this;
}

Result<std::vector<std::uint8_t>> MessageBuilder::finish() {
    if (error_) return std::move(*error_);
    return std::move(bytes_);
}

Result<std::vector<std::uint8_t>> build_binding_success(const TransactionId& transaction_id,
                                                        const SocketAddress& mapped, std::string_view key,
                                                        std::string_view software) {
    MessageBuilder builder(BINDING_SUCCESS, transaction_id);
    if (!software.empty()) builder.add(SOFTWARE, software);
    // The order is fixed by coverage: the integrity takes in the address and any SOFTWARE, and the
    // fingerprint takes in the integrity too. A v4 response without SOFTWARE is 20 + 12 + 24 + 8 =
    // 64 bytes.
    builder.add_xor_mapped_address(mapped).add_integrity(key).add_fingerprint();
    return builder.finish();
}

}  // namespace wsbridge::stun
