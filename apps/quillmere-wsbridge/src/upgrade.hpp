#pragma once

// The HTTP upgrade to WebSocket, and the HTTP refusals that stand in for it
// when an opt-in control says no (an Origin off the allowlist, a connection
// cap). Without those controls the WebSocket layer reads the request itself,
// exactly as it always has.

#include "controls.hpp"
#include "error.hpp"
#include "ws_stream.hpp"

#include <optional>
#include <string>

namespace wsbridge {

// An upgrade to be answered with an HTTP error status instead.
struct HttpRefusal {
    unsigned status = 0;  // 403, 429, 503
    std::string why;      // for the closing line
};

// Completes the upgrade, or answers `refusal` (decided before the request was
// read) or a refusal of the request's Origin, and ends with that error.
net::awaitable<Result<void>> accept_upgrade(WebSocket& ws, const Controls& controls,
                                            std::optional<HttpRefusal> refusal, const std::string& label);

}  // namespace wsbridge
