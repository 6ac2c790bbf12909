#pragma once

#include "base/error.hpp"
#include "quic/quic_identity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a bridge run with --webtransport offers in its handshake reply:
// `"webtransport":{"port":P,"token":"<32 hex>"}`, with `"certificateHash":
// "<64 hex>"` after the token when it made its certificate at start-up.
namespace wsbridge::test {

struct WebTransportOffer {
    std::uint16_t port = 0;
    std::string token;  // 32 lower-case hex digits; the session's path is "/" + token
    // The SHA-256 to trust; absent when the bridge serves the --tls-cert pair.
    std::optional<CertificateHash> certificate_hash;
};

// Reads the reply's "webtransport" object; the error names what is missing or
// malformed (a reply without the object names the option it takes).
Result<WebTransportOffer> read_webtransport_offer(std::string_view reply);

}  // namespace wsbridge::test
