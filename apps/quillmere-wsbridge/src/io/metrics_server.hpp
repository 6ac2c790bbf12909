#pragma once

// The metrics server (--metrics-listen): a small HTTP/1.1 server on a socket
// of its own, never the WebSocket listener's, run on the context of the
// listener, for Prometheus scrapes and health probes.

#include "base/address.hpp"
#include "base/error.hpp"
#include "io/io_types.hpp"

#include <optional>

namespace wsbridge {

// Binds `address`, turns the metrics on and serves on `executor` until its
// context stops. Fails, naming the address, when it cannot be bound. Without
// an address it does nothing: metrics stay off.
Result<void> start_metrics_server(const net::any_io_executor& executor, const std::optional<SocketAddress>& address);

}  // namespace wsbridge
