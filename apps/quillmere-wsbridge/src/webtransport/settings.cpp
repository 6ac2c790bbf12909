/*
 * Reads and writes SETTINGS payloads as a run of varint pairs. Decoding checks each pair against
 * those already stored before adding it, so one bad pair fails the whole payload; an empty payload
 * gives an empty Settings. Encoding writes the pairs it is given without these checks.
 */
#include "webtransport/settings.hpp"

#include "webtransport/varint.hpp"

#include <fmt/format.h>

#include <array>

namespace wsbridge::h3 {

namespace {

bool is_http2_reserved(std::uint64_t id) {
    return id == 0x0 || (id >= 0x2 && id <= 0x5);
}

H3Result<void> check_setting(const Settings& settings, const Setting& setting) {
    if (is_http2_reserved(setting.id))
        return H3Error(H3Code::settings_error,
                       fmt::format("setting {:#x} is reserved by HTTP/2 and must not be sent", setting.id));
    // Must run before the pair is stored: emplace keeps the old value on a duplicate key and would
    // hide the repeat.
    if (settings.values.contains(setting.id))
        return H3Error(H3Code::settings_error, fmt::format("setting {:#x} sent twice", setting.id));
    if (setting.id == SETTING_H3_DATAGRAM && setting.value > 1)
        return H3Error(H3Code::settings_error,
                       fmt::format("H3_DATAGRAM must be 0 or 1, not {}", setting.value));
    return {};
}

}  // namespace

std::uint64_t Settings::get(std::uint64_t id, std::uint64_t fallback) const {
    const auto found = values.find(id);
    return found == values.end() ? fallback : found->second;
}

H3Result<Settings> decode_settings(std::span<const std::uint8_t> payload) {
    Settings settings;
    while (!payload.empty()) {
        // `payload` moves on only once both halves are read, so the error counts the bytes left
        // from the start of the broken pair.
        const auto id = decode_varint(payload);
        const auto value = id ? decode_varint(payload.subspan(id->bytes)) : std::nullopt;
        if (!value)
            return H3Error(H3Code::settings_error,
                           fmt::format("SETTINGS payload ends inside a pair ({} bytes left)", payload.size()));
        const Setting setting{id->value, value->value};
        if (auto checked = check_setting(settings, setting); !checked) return checked.error();
        settings.values.emplace(setting.id, setting.value);
        payload = payload.subspan(id->bytes + value->bytes);
    }
    return settings;
}

std::vector<std::uint8_t> encode_settings(std::span<const Setting> settings) {
    std::vector<std::uint8_t> payload;
    for (const auto& setting : settings) {
        append_varint(payload, setting.id);
        append_varint(payload, setting.value);
    }
    return payload;
}

// The array is static, so the returned span stays valid after the call. Encoded, it takes 7 bytes:
// 1 + 1 for the first pair, 4 + 1 for the second.
std::span<const Setting> server_settings() {
    static constexpr std::array<Setting, 2> ours{{
        {SETTING_H3_DATAGRAM, 1},
        {SETTING_ENABLE_WEBTRANSPORT, 1},
    }};
    return ours;
}

}  // namespace wsbridge::h3
