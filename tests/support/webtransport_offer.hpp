#pragma once

#include "base/error.hpp"
#include "quic/quic_identity.hpp"
#include "support/webtransport_client.hpp"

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

// The UDP client's options for the offered session: its port, the path
// "/<token>", and the certificate to trust: `trusted` when given (a bridge
// serving a --tls-cert pair the caller made), else the offer's hash; fails
// when there is neither.
Result<WebTransportUdpOptions> session_options(const WebTransportOffer& offer,
                                               std::optional<CertificateHash> trusted = std::nullopt);

}  // namespace wsbridge::test
