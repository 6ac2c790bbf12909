#pragma once

// The HTTP upgrade to WebSocket, and the HTTP refusals that stand in for it
// when an opt-in control says no (an Origin off the allowlist, a connection
// cap). When a control needs the request head (the Origin, a proxy's
// forwarding headers) or bytes were read before the upgrade (after a PROXY
// header), the bridge reads the head itself and hands the same bytes to the
// WebSocket layer. Otherwise the layer reads the request itself, exactly as
// it always has.

#include "controls/controls.hpp"
#include "base/error.hpp"
#include "wire/handshake_result.hpp"
#include "io/ws_stream.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wsbridge {

// The request head's forwarding headers, each field line in order.
struct ForwardingHeaders {
    std::vector<std::string> x_forwarded_for;
    std::vector<std::string> forwarded;
};

// What the connection brings to its upgrade.
struct UpgradeGate {
    std::string already_read;  // bytes read before the upgrade (after a PROXY header)
    bool needs_head = false;   // admit() wants the head's forwarding headers
    // Called once, before the upgrade is answered (after the Origin check):
    // with the head's forwarding headers when the head was read and parsed,
    // else nullptr. Returns the refusal to answer instead, if any.
    std::function<std::optional<HttpRefusal>(const ForwardingHeaders*)> admit;
};

// Completes the upgrade, or answers a refusal (the Origin's, or admit()'s)
// and ends with that error, counted as the refusal's class (a failed
// upgrade as closed_early).
net::awaitable<HandshakeStep<void>> accept_upgrade(WebSocket& ws, const Controls& controls, UpgradeGate gate,
                                            const std::string& label);

}  // namespace wsbridge
