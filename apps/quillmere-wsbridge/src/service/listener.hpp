#pragma once

// The listening socket and the accept loop that hands each connection to a worker.

#include "base/error.hpp"
#include "config/config.hpp"
#include "io/io_types.hpp"

#include <memory>
#include <vector>

namespace wsbridge {

class OpenConnections;
class TlsIdentity;
class WebRtcEndpoint;
class WebTransportEndpoint;

// The connection workers: single-threaded contexts, one per processor.
using WorkerPool = std::vector<std::unique_ptr<net::io_context>>;

// What the runtime lends the accept loop for the options that need it. With
// `open` (--drain-timeout), every connection is on that list while it lives;
// with `tls` (--tls-cert), each is served the pair current at its accept;
// with `webrtc` (--webrtc), each may add a data channel through that port;
// with `webtransport` (--webtransport), each is offered a session on that port.
struct ListenerServices {
    OpenConnections* open = nullptr;
    const TlsIdentity* tls = nullptr;
    WebRtcEndpoint* webrtc = nullptr;
    WebTransportEndpoint* webtransport = nullptr;
};

// Binds the listener (and starts the metrics server, with --metrics-listen)
// and accepts until cancelled (a drain begins: success, and the listener
// closes); fails only when start-up fails. Connections go to the workers in
// turn; the listener stays on the calling context.
net::awaitable<Result<void>> run(Config config, WorkerPool& workers, ListenerServices services = {});

// Announces the bound listener and accepts until cancelled; fails only when
// the listener's address cannot be read back for the listening line.
net::awaitable<Result<void>> accept_loop(net::ip::tcp::acceptor listener, Config config, WorkerPool& workers,
                                         ListenerServices services = {});

}  // namespace wsbridge
