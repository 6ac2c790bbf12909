#pragma once

// Host-name lookups, run on threads shared by the workers, fairly between
// client addresses.
//
// The system resolver blocks, and Asio runs each context's lookups one at a
// time on a thread of that context: one handshake naming a host whose DNS
// server answers slowly would hold up every other handshake on its worker.
// Here lookups run side by side, up to LOOKUP_THREADS of them; further ones
// queue by client address (controls/lookup_queue.hpp), so that a client
// naming many slow hosts delays its own lookups and not another client's.
// They still go through the system resolver, so /etc/hosts and the machine's
// configuration apply as before.

#include "base/address.hpp"
#include "io/io_types.hpp"

#include <cstddef>
#include <string>
#include <tuple>

namespace wsbridge {

// The lookups running at once, altogether.
inline constexpr std::size_t LOOKUP_THREADS = 64;
// A client address's second and later lookups start only while fewer than
// this many run: on a busy bridge, each address runs one at a time.
inline constexpr std::size_t LOOKUPS_SHARED_BELOW = 16;

// Looks up `host` for `service` as the system resolver does, queued behind the
// other lookups of `client`; completes on the caller's executor. Cancelling
// the wait (per-operation cancellation, as a timeout does) abandons the
// lookup: it ends at once with operation_aborted, and a lookup still queued is
// dropped without running. One that already runs cannot be stopped: it
// finishes on its own, and counts against its client's share until then.
net::awaitable<std::tuple<boost::system::error_code, net::ip::udp::resolver::results_type>> look_up(std::string host,
                                                                                                    std::string service,
                                                                                                    IpAddress client);

}  // namespace wsbridge
