/*
 * Runs the bridge on one main io_context, driven by the thread that calls `serve`, and a pool of
 * worker contexts with a thread each. The accept loop, the signal handlers and the UDP ports live
 * on the main context, while connections go to the workers. `create` starts the contexts, so
 * `serve` can still resize the pool before it loads the TLS pair, opens the ports and starts the
 * listener. The accept loop borrows those services as raw pointers, null when an option is off, so
 * `serve` keeps them on its stack until the workers are joined.
 */
#include "service/runtime.hpp"

#include "io/drain.hpp"
#include "service/listener.hpp"
#include "io/tls_identity.hpp"
#include "io/webrtc/webrtc_endpoint.hpp"
#include "io/webtransport/webtransport_endpoint.hpp"
#include "io/worker_loop.hpp"
#include "base/logger.hpp"
#include "config/worker_budget.hpp"
#include "metrics/metrics.hpp"
#include "webrtc/sdp.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/ranges.h>

#include <csignal>
#include <cstring>

#include <optional>
#include <system_error>
#include <thread>

namespace wsbridge {

struct Runtime::Contexts {
    Contexts() : budget(workers_for_this_process()) {
        // The contexts open their event-notification descriptors lazily; a
        // timer makes them do it now, so a refusal shows here at start-up.
        net::steady_timer{main};
        start_workers(budget.workers);
    }
    ~Contexts() { shut_down(); }

    // `count` must be at least one, because the accept loop picks a worker by the remainder of its
    // counter over the pool's size.
    void start_workers(unsigned count, std::chrono::microseconds batch_delay = {}) {
        for (unsigned i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<net::io_context>(1));
            // Without a guard an io_context runs out of work and its run ends, which would happen
            // here before the first connection arrives.
            guards.emplace_back(workers.back()->get_executor());
        }
        // The pool is complete before any thread starts: each thread holds a reference to its
        // element of `workers`, and a later push_back could move the elements.
        for (auto& worker : workers) net::steady_timer{*worker};
        // When the constructor is the caller, a throw skips ~Contexts, so the threads already
        // started have to be joined here.
        try {
            for (auto& worker : workers)
                threads.emplace_back([&worker, batch_delay] { run_worker(*worker, batch_delay); });
        } catch (...) {
            shut_down();  // a thread left joinable would end the process instead of the report
            throw;
        }
    }

    // Stops the workers; tasks still queued are dropped.
    void shut_down() {
        // Every context is told to stop before the first join, so the workers wind down together.
        // Calling this again is harmless, as the joinable check skips joined threads; `serve`
        // relies on that, since the destructor calls it once more.
        for (auto& worker : workers) worker->stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    // Replaces the workers with `count` new ones, before any connection.
    void restart_workers(unsigned count, std::chrono::microseconds batch_delay) {
        // The order matters: threads refer to elements of `workers`, and guards count as work on
        // those contexts, so both must be gone before the contexts are destroyed.
        shut_down();
        threads.clear();
        guards.clear();
        workers.clear();
        start_workers(count, batch_delay);
    }

    WorkerBudget budget;  // what the process's CPU budget gives
    net::io_context main{1};
    WorkerPool workers;
    // Declared after `workers` so that members, destroyed in reverse, release the guards while
    // their contexts still exist.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
};

Result<std::unique_ptr<Runtime>> Runtime::create() {
    try {
        return std::unique_ptr<Runtime>(new Runtime(std::make_unique<Contexts>()));
    } catch (const boost::system::system_error& e) {
        // Boost's system_error is not a std::system_error, hence two handlers; this one carries
        // the error number over into the standard system category.
        return ErrorChain::from(std::error_code(e.code().value(), std::system_category()));
    } catch (const std::system_error& e) {
        return ErrorChain::from(e.code());
    }
}

Runtime::Runtime(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
// Defaulted here because destroying the unique_ptr needs the complete Contexts, which is defined
// above.
Runtime::~Runtime() = default;

namespace {

// SIGHUP re-reads the TLS pair. Installed only when TLS is on, so that without
// it the signal ends the process as it always has.
class ReloadOnHangup {
public:
    ReloadOnHangup(net::io_context& main, TlsIdentity* tls) : signals_(main), tls_(tls) {
        // A null `tls` leaves the set empty and no wait pending.
        if (!tls_) return;
        signals_.add(SIGHUP);
        wait();
    }

private:
    void wait() {
        signals_.async_wait([this](boost::system::error_code ec, int) {
            // Destroying the signal set cancels the wait with an error, and returning on it keeps
            // the handler from touching a destroyed object.
            if (ec) return;
            if (auto reloaded = tls_->reload(); reloaded)
                logging::log().info("SIGHUP: reloaded TLS certificate {} and key {}", tls_->files().certificate,
                                    tls_->files().key);
            else
                logging::log().warn("SIGHUP: TLS reload failed, keeping the previous pair: {:#}", reloaded.error());
            // One async_wait reports one signal, so it is armed again after success and failure
            // alike; a failed reload does not end later ones.
            wait();
        });
    }

    net::signal_set signals_;
    TlsIdentity* tls_;
};

Result<std::unique_ptr<TlsIdentity>> load_tls(const Config& config) {
    // A null pointer inside a successful Result means the option is off, which `serve` tells apart
    // from a failed load. The two functions below follow the same rule.
    if (!config.tls) return std::unique_ptr<TlsIdentity>();
    return TlsIdentity::load(*config.tls);
}

// The WebRTC port, bound and serving on the main context, with --webrtc.
Result<std::shared_ptr<WebRtcEndpoint>> open_webrtc(net::io_context& main, const Config& config) {
    if (!config.webrtc) return std::shared_ptr<WebRtcEndpoint>();
    auto endpoint = WebRtcEndpoint::open(main, *config.webrtc);
    if (!endpoint) return std::move(endpoint).error();
    (*endpoint)->start();
    // Reached only once the port is open, so a failed start leaves these metrics off.
    metrics::enable_webrtc();
    logging::log().info("webrtc listening on udp://{}  (DTLS certificate sha-256 {})", (*endpoint)->local(),
                        format_fingerprint((*endpoint)->fingerprint()));
    return endpoint;
}

// The WebTransport port, bound on the main context, with --webtransport.
Result<std::shared_ptr<WebTransportEndpoint>> open_webtransport(net::io_context& main, const Config& config) {
    if (!config.webtransport) return std::shared_ptr<WebTransportEndpoint>();
    auto endpoint = WebTransportEndpoint::open(main, *config.webtransport);
    if (!endpoint) return std::move(endpoint).error();
    (*endpoint)->start_sessions();
    metrics::enable_webtransport();
    const auto hash = (*endpoint)->certificate_hash();
    // An absent hash implies that the certificate came from the configuration; the else branch
    // reads `config.webtransport->certificate` on that ground.
    if (hash)
        logging::log().info("webtransport listening on udp://{}  (certificate sha-256 {:02x}, made at start-up)",
                            (*endpoint)->local(), fmt::join(*hash, ""));
    else
        logging::log().info("webtransport listening on udp://{}  (certificate {})", (*endpoint)->local(),
                            config.webtransport->certificate->certificate);
    return endpoint;
}

}  // namespace

Result<void> Runtime::serve(Config config) {
    // Comes first because a restart replaces the worker contexts, which is only possible while no
    // connection runs on them.
    if (auto sized = size_workers(config); !sized) return sized;
    auto tls = load_tls(config);
    if (!tls) return tls.error();
    ReloadOnHangup reload(contexts_->main, tls->get());
    auto webrtc = open_webrtc(contexts_->main, config);
    if (!webrtc) return webrtc.error();
    auto webtransport = open_webtransport(contexts_->main, config);
    if (!webtransport) return webtransport.error();
    ListenerServices services{nullptr, tls->get(), webrtc->get(), webtransport->get()};
    if (config.drain_timeout) return serve_with_drain(std::move(config), services);
    std::optional<Result<void>> outcome;
    net::co_spawn(contexts_->main, run(std::move(config), contexts_->workers, services),
                  [&](std::exception_ptr thrown, Result<void> result) {
                      // An exception thrown by a handler leaves through `main.run()`, so it
                      // reaches the caller of `serve` and the empty `outcome` is never read.
                      if (thrown) std::rethrow_exception(thrown);
                      outcome = std::move(result);
                  });
    contexts_->main.run();
    contexts_->shut_down();
    return std::move(*outcome);
}

// --workers, when given, replaces the workers the CPU budget gave, and
// --batch-delay the way they run; the debug line says how many run and why.
Result<void> Runtime::size_workers(const Config& config) {
    // A copy, so the stored budget keeps what the CPU gave even when --workers overrides it here.
    auto budget = contexts_->budget;
    if (config.workers) budget = {*config.workers, fmt::format("--workers {}", *config.workers)};
    // `create` already started the budget's count with no delay. With a budget of 4, --workers 4
    // keeps those threads and --workers 2 joins all four and starts two. A given batch delay
    // forces a restart even at the same count, since a thread receives its delay when it starts.
    if (budget.workers != contexts_->workers.size() || config.batch_delay) {
        try {
            contexts_->restart_workers(budget.workers, config.batch_delay.value_or(std::chrono::microseconds{}));
        } catch (const boost::system::system_error& e) {
            return ErrorChain::from(std::error_code(e.code().value(), std::system_category()))
                .context(fmt::format("start {} connection workers", budget.workers));
        } catch (const std::system_error& e) {
            return ErrorChain::from(e.code()).context(fmt::format("start {} connection workers", budget.workers));
        }
    }
    // For example, --workers 2 with a 500 µs delay reads "2 connection workers: --workers 2; each
    // waits 500 µs between passes".
    logging::log().debug("{} connection worker{}: {}{}", budget.workers, budget.workers == 1 ? "" : "s", budget.why,
                         config.batch_delay
                             ? fmt::format("; each waits {} µs between passes", config.batch_delay->count())
                             : "");
    return {};
}

// SIGTERM or SIGINT stops the accept loop and starts the drain; a second
// signal ends the process at once, as the signal would without a handler.
Result<void> Runtime::serve_with_drain(Config config, const ListenerServices& lent) {
    auto services = lent;
    auto& main = contexts_->main;
    // Read before `config` is moved into `run` below. The handlers capture this and the other
    // locals by reference, which holds because they run only inside `main.run()` in this frame.
    const auto drain_time = *config.drain_timeout;
    std::optional<Result<void>> outcome;
    auto open = std::make_shared<OpenConnections>();
    net::cancellation_signal stop_accepting;
    net::signal_set signals(main, SIGTERM, SIGINT);

    services.open = open.get();
    net::co_spawn(main, run(std::move(config), contexts_->workers, services),
                  net::bind_cancellation_slot(stop_accepting.slot(),
                                              [&](std::exception_ptr thrown, Result<void> result) {
                                                  if (thrown) std::rethrow_exception(thrown);
                                                  // A cancelled accept loop reports success. The main
                                                  // context must keep running then, because the drain
                                                  // is on it and will set `outcome`.
                                                  if (result) return;  // stopped for the drain
                                                  outcome = std::move(result);
                                                  // A start-up failure, such as a port already bound,
                                                  // has to stop the context itself: the pending signal
                                                  // wait would otherwise keep `main.run()` from
                                                  // returning.
                                                  main.stop();
                                              }));
    signals.async_wait([&](boost::system::error_code ec, int signal) {
        if (ec) return;
        // Terminal is the cancellation type a co_spawn coroutine accepts by default. Emitting here
        // is on the accept loop's own thread, as cancellation signals are not thread-safe.
        stop_accepting.emit(net::cancellation_type::terminal);
        logging::log().info("{}: stopped accepting; draining {} connections for up to {}s",
                            signal == SIGTERM ? "SIGTERM" : "SIGINT",
                            open->count(), drain_time.count());
        // Armed before the drain starts, so a second signal works throughout it. Either signal
        // counts: SIGTERM followed by SIGINT ends the process by SIGINT, with the exit status a
        // parent expects from that signal.
        signals.async_wait([](boost::system::error_code again_ec, int again) {
            if (again_ec) return;
            std::signal(again, SIG_DFL);
            std::raise(again);
        });
        net::co_spawn(main, drain(*open, drain_time), [&](std::exception_ptr thrown, std::size_t closed) {
            if (thrown) std::rethrow_exception(thrown);
            logging::log().info("drained: {} connections closed", closed);
            // Builds an empty Result, which is success, whatever number of connections the drain
            // closed.
            outcome.emplace();
            // The wait for a second signal is still pending, so the context would not finish by
            // itself.
            main.stop();
        });
    });
    main.run();
    // Joins the workers while `open` and the services lent by `serve` still exist, as tasks on
    // those threads may be using them.
    contexts_->shut_down();
    return std::move(*outcome);
}

}  // namespace wsbridge
