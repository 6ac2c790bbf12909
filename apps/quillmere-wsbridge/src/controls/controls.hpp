#pragma once

// The opt-in controls for a bridge that faces the internet. Each is off unless
// its option is given, and then the bridge behaves exactly as without it.

#include "controls/client_address.hpp"
#include "controls/connection_caps.hpp"
#include "controls/dest_policy.hpp"
#include "controls/origin_policy.hpp"
#include "controls/rate_limit.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace wsbridge {

// The ones a relay consults, small enough to copy into each connection.
struct RelayControls {
    std::optional<std::chrono::seconds> idle_timeout;
    std::optional<RateSpec> client_datagram_rate;      // --max-datagram-rate
    std::optional<std::uint32_t> warnings_per_second;  // --max-warnings-per-second
};

struct Controls {
    DestPolicy destinations;  // --allow-dest / --deny-dest
    OriginPolicy origins;     // --allow-origin
    std::optional<std::chrono::seconds> handshake_timeout;
    CapLimits caps;  // --max-connections, --max-connections-per-ip
    // --trust-proxy: peers that may state the client's address, in the
    // PROXY header (--proxy-protocol) or else in the forwarding headers.
    TrustedProxies trusted_proxies;
    bool proxy_protocol = false;
    RelayControls relay;

    // Whether the upgrade request must be read before the WebSocket layer
    // takes it, to be checked and perhaps answered with an HTTP refusal.
    bool screens_upgrade() const { return !origins.empty(); }
};

}  // namespace wsbridge
