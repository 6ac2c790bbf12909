#pragma once

#include "webtransport/h3_error.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <vector>

// The SETTINGS frame's payload (RFC 9114 §7.2.4): identifier and value
// pairs, both varints.
namespace wsbridge::h3 {

inline constexpr std::uint64_t SETTING_QPACK_MAX_TABLE_CAPACITY = 0x1;
inline constexpr std::uint64_t SETTING_MAX_FIELD_SECTION_SIZE = 0x6;
inline constexpr std::uint64_t SETTING_QPACK_BLOCKED_STREAMS = 0x7;
inline constexpr std::uint64_t SETTING_ENABLE_CONNECT_PROTOCOL = 0x8;  // RFC 9220
inline constexpr std::uint64_t SETTING_H3_DATAGRAM = 0x33;            // RFC 9297
inline constexpr std::uint64_t SETTING_ENABLE_WEBTRANSPORT = 0x2b603742;  // WebTransport draft-02

struct Setting {
    std::uint64_t id = 0;
    std::uint64_t value = 0;
};

// A peer's settings: every identifier it sent, unknown ones included (which
// the caller ignores by never asking for them).
struct Settings {
    std::map<std::uint64_t, std::uint64_t> values;

    // The value sent for `id`, or `fallback` when it was not sent.
    std::uint64_t get(std::uint64_t id, std::uint64_t fallback = 0) const;
};

// Reads a SETTINGS payload. A repeated identifier, one of HTTP/2's that
// HTTP/3 reserves (0x0, 0x2 to 0x5), an H3_DATAGRAM value other than 0 or 1,
// or a truncated pair is H3_SETTINGS_ERROR.
H3Result<Settings> decode_settings(std::span<const std::uint8_t> payload);

// A SETTINGS payload carrying `settings` in order.
std::vector<std::uint8_t> encode_settings(std::span<const Setting> settings);

// What this server sends: H3_DATAGRAM = 1 and ENABLE_WEBTRANSPORT = 1. The
// QPACK settings are left at their defaults (no dynamic table, no blocked
// streams) by being left out.
std::span<const Setting> server_settings();

}  // namespace wsbridge::h3
