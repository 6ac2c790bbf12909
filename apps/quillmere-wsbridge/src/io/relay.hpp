#pragma once

// The relay: two halves, one per direction, raced inside the connection's task.

#include "base/error.hpp"
#include "io/client_paths.hpp"
#include "io/io_types.hpp"
#include "io/to_server.hpp"

namespace wsbridge {

class RelayGuard;

// Races the two halves and returns the first one's result, after logging which
// half exited. Returns success when the client closed the WebSocket. The
// client's datagrams come and go over `client`'s paths, the server's over
// `udp`; `guard` holds the opt-in controls (rate, warning budget, idle
// timeout) and a drain's request to go away, and is finished here.
net::awaitable<Result<void>> relay(ClientPaths& client, UdpSocket& udp, const Route& route, RelayGuard& guard);

// The race itself. Both halves run in the calling task; the first to finish
// wins and the other is cancelled where it waits, and has unwound when this
// returns. Halves report failure as a value and must not throw: with Asio's
// race, a half that throws does not cancel its twin.
enum class Half { ws_to_udp, udp_to_ws };
struct RaceOutcome {
    Half winner;
    Result<void> result;
};
net::awaitable<RaceOutcome> race(net::awaitable<Result<void>> ws_to_udp, net::awaitable<Result<void>> udp_to_ws);

}  // namespace wsbridge
