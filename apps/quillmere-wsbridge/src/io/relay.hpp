#pragma once

// The relay: two halves, one per direction, raced inside the connection's task.

#include "controls/controls.hpp"
#include "io/drain.hpp"
#include "base/error.hpp"
#include "io/ws_stream.hpp"

#include <cstdint>
#include <string>

namespace wsbridge {

class WebRtcLink;

// Where one connection's datagrams go, fixed by its handshake.
struct Route {
    std::string host;  // as the client announced it
    net::ip::address ip;
    std::uint16_t login_port = 0;
    std::uint16_t world_port = 0;

    // The allowlist, in both directions: the two announced ports.
    bool allows(std::uint16_t port) const { return port == login_port || port == world_port; }
};

// Races the two halves and returns the first one's result, after logging which
// half exited. Returns success when the client closed the WebSocket. The
// opt-in controls (rate, warning budget, idle timeout) apply when set, and a
// drain's request to go away when `go_away` is given. With `webrtc`
// (--webrtc), a client's text message may be its WebRTC offer.
net::awaitable<Result<void>> relay(WebSocket& ws, UdpSocket& udp, const Route& route, const RelayControls& controls,
                                   std::shared_ptr<GoAway> go_away, const std::string& label,
                                   WebRtcLink* webrtc = nullptr);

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
