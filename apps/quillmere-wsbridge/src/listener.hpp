#pragma once

// The listening socket and the accept loop that hands each connection to a worker.

#include "config.hpp"
#include "error.hpp"
#include "io_types.hpp"

#include <memory>
#include <vector>

namespace wsbridge {

// The connection workers: single-threaded contexts, one per processor.
using WorkerPool = std::vector<std::unique_ptr<net::io_context>>;

// Binds the listener and accepts forever; returns only when start-up fails.
// Connections go to the workers in turn; the listener stays on the calling context.
net::awaitable<ErrorChain> run(Config config, WorkerPool& workers);

// Announces the bound listener and accepts forever; returns only when the
// listener's address cannot be read back for the listening line.
net::awaitable<ErrorChain> accept_loop(net::ip::tcp::acceptor listener, Config config, WorkerPool& workers);

}  // namespace wsbridge
