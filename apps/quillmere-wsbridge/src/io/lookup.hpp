#pragma once

// Host-name lookups, run on a pool shared by the workers.
//
// The system resolver blocks, and Asio runs each context's lookups one at a
// time on a thread of that context: one handshake naming a host whose DNS
// server answers slowly would hold up every other handshake on its worker.
// Here lookups run side by side, up to LOOKUPS_AT_ONCE of them; further ones
// queue. They still go through the system resolver, so /etc/hosts and the
// machine's configuration apply as before.

#include "io/io_types.hpp"

#include <cstddef>
#include <string>
#include <tuple>

namespace wsbridge {

inline constexpr std::size_t LOOKUPS_AT_ONCE = 32;

// Looks up `host` for `service` as the system resolver does; completes on the
// caller's executor. Cancelling the wait (per-operation cancellation, as a
// timeout does) abandons the lookup: it ends at once with operation_aborted,
// and a lookup still queued for the pool is dropped without running. One that
// already runs cannot be stopped and finishes on its own.
net::awaitable<std::tuple<boost::system::error_code, net::ip::udp::resolver::results_type>> look_up(
    std::string host, std::string service);

}  // namespace wsbridge
