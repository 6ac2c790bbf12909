#include "listener.hpp"

#include "connection.hpp"
#include "logger.hpp"
#include "net_address.hpp"

#include <boost/asio/co_spawn.hpp>

namespace wsbridge {

using net::ip::tcp;
using boost::system::error_code;
using logging::log;

net::awaitable<ErrorChain> run(Config config, WorkerPool& workers) {
    tcp::acceptor listener(co_await net::this_coro::executor);
    const auto endpoint = to_tcp_endpoint(config.listen);
    error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(-1, ec);  // the system clamps it to its largest backlog
    if (ec) co_return ErrorChain::from(ec).context(fmt::format("bind {}", config.listen));
    co_return co_await accept_loop(std::move(listener), std::move(config), workers);
}

net::awaitable<ErrorChain> accept_loop(tcp::acceptor listener, Config config, WorkerPool& workers) {
    if (logging::max_level_admits(logging::Level::info)) {
        error_code ec;
        auto local = listener.local_endpoint(ec);
        if (ec) {
            listener.close(ec);
            co_return ErrorChain::from(ec);
        }
        log().info("listening on ws://{}  (per-connection routing; default world-port offset = {:+})", local,
                   config.default_world_port_offset);
    }
    auto shared_config = std::make_shared<const Config>(std::move(config));
    std::size_t next_worker = 0;
    for (;;) {
        tcp::endpoint peer;
        auto& worker = *workers[next_worker++ % workers.size()];
        // No pause after a failure: once descriptors free up, accepting resumes.
        auto [ec, stream] = co_await listener.async_accept(worker.get_executor(), peer, use_nothrow);
        if (ec) {
            log().warn("accept failed: {}", ErrorChain::from(ec));
            continue;
        }
        // A relay forwards each datagram as it comes: Nagle's algorithm would hold
        // the second frame of a burst until the client's delayed ACK.
        error_code nodelay_ec;
        stream.set_option(tcp::no_delay(true), nodelay_ec);  // the bytes are the same without it; only later
        auto executor = stream.get_executor();
        net::co_spawn(executor, connection_task(std::move(stream), peer, shared_config), on_task_exit);
    }
}

}  // namespace wsbridge
