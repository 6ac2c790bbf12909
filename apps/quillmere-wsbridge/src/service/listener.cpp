#include "service/listener.hpp"

#include "base/logger.hpp"
#include "controls/connection_caps.hpp"
#include "io/drain.hpp"
#include "io/metrics_server.hpp"
#include "io/net_address.hpp"
#include "io/tls_identity.hpp"
#include "io/webrtc/webrtc_endpoint.hpp"
#include "io/webtransport/webtransport_endpoint.hpp"
#include "metrics/metrics.hpp"
#include "service/connection.hpp"

#include "controls/warning_limit.hpp"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <optional>

namespace wsbridge {

using boost::system::error_code;
using logging::log;
using net::ip::tcp;

namespace {

// The accept-failure warnings, under --max-warnings-per-second when set.
class AcceptWarnings {
public:
    explicit AcceptWarnings(std::optional<std::uint32_t> per_second) {
        if (per_second) limiter_.emplace(*per_second);
    }

    void failed(const error_code& ec) {
        if (limiter_ && !limiter_->admit(std::chrono::steady_clock::now())) return;
        log().warn("accept failed: {}", ErrorChain::from(ec));
    }

    // Writes the summary of what was held back once its second has passed.
    void summarise_due() {
        if (!limiter_) return;
        if (auto suppressed = limiter_->take_due_summary(std::chrono::steady_clock::now()))
            log().warn("[listener] {}", suppressed_text(suppressed));
    }

private:
    std::optional<WarningLimiter> limiter_;
};

}  // namespace

net::awaitable<Result<void>> run(Config config, WorkerPool& workers, ListenerServices services) {
    tcp::acceptor listener(co_await net::this_coro::executor);
    const auto endpoint = to_tcp_endpoint(config.listen);
    error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(-1, ec);  // the system clamps it to its largest backlog
    if (ec) co_return ErrorChain::from(ec).context(fmt::format("bind {}", config.listen));
    auto metrics = start_metrics_server(listener.get_executor(), config.metrics_listen);
    if (!metrics) co_return std::move(metrics).error();
    co_return co_await accept_loop(std::move(listener), std::move(config), workers, services);
}

net::awaitable<Result<void>> accept_loop(tcp::acceptor listener, Config config, WorkerPool& workers,
                                         ListenerServices services) {
    // A drain cancels the loop: the cancelled accept ends it below, and no
    // later wait may throw instead.
    co_await net::this_coro::throw_if_cancelled(false);
    auto cancelled = co_await net::this_coro::cancellation_state;
    metrics::Accepting accepting;  // ready (/readyz) until the loop ends, as a drain ends it
    if (logging::max_level_admits(logging::Level::info)) {
        error_code ec;
        auto local = listener.local_endpoint(ec);
        if (ec) {
            listener.close(ec);
            co_return ErrorChain::from(ec);
        }
        log().info("listening on {}://{}  (per-connection routing; default world-port offset = {:+})",
                   services.tls ? "wss" : "ws", local, config.default_world_port_offset);
    }
    const auto& limits = config.controls.caps;
    auto caps = limits.total || limits.per_address ? std::make_shared<ListenerCaps>(limits) : nullptr;
    AcceptWarnings warnings(config.controls.relay.warnings_per_second);
    auto shared_config = std::make_shared<const Config>(std::move(config));
    std::size_t next_worker = 0;
    for (;;) {
        tcp::endpoint peer;
        auto& worker = *workers[next_worker++ % workers.size()];
        // No pause after a failure: once descriptors free up, accepting resumes.
        auto [ec, stream] = co_await listener.async_accept(worker.get_executor(), peer, use_nothrow);
        warnings.summarise_due();
        if (cancelled.cancelled() != net::cancellation_type::none) co_return Result<void>{};
        if (ec) {
            metrics::accept_failed();
            warnings.failed(ec);
            continue;
        }
        metrics::connection_accepted();
        Admission admission{caps, std::nullopt, nullptr, nullptr, nullptr};
        if (services.open) admission.open.emplace(services.open->add(stream.get_executor()));
        if (services.tls) admission.tls = services.tls->current();
        if (services.webrtc) admission.webrtc = services.webrtc->shared_from_this();
        if (services.webtransport) admission.webtransport = services.webtransport->shared_from_this();
        // A relay forwards each datagram as it comes: Nagle's algorithm would hold
        // the second frame of a burst until the client's delayed ACK.
        error_code nodelay_ec;
        stream.set_option(tcp::no_delay(true), nodelay_ec);  // the bytes are the same without it; only later
        auto executor = stream.get_executor();
        net::co_spawn(executor, connection_task(std::move(stream), peer, shared_config, std::move(admission)),
                      on_task_exit);
    }
}

}  // namespace wsbridge
