// Reads arbitrary bytes as a SETTINGS payload and checks, beyond the
// sanitizers: what is accepted holds no HTTP/2 identifier and an H3_DATAGRAM
// of 0 or 1 only; and encoding the accepted settings and reading them again
// gives the same settings.
#include "webtransport/settings.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "h3_settings_fuzz: %s (payload of %zu bytes)\n", what, size);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto settings = wsbridge::h3::decode_settings(std::span(data, size));
    if (!settings) return 0;
    std::vector<wsbridge::h3::Setting> pairs;
    for (const auto& [id, value] : settings->values) {
        if (id == 0x0 || (id >= 0x2 && id <= 0x5)) fail("accepted an HTTP/2 identifier", size);
        if (id == wsbridge::h3::SETTING_H3_DATAGRAM && value > 1) fail("accepted H3_DATAGRAM over 1", size);
        pairs.push_back({id, value});
    }
    const auto again = wsbridge::h3::decode_settings(wsbridge::h3::encode_settings(pairs));
    if (!again || again->values != settings->values) fail("the settings do not survive encoding", size);
    return 0;
}
