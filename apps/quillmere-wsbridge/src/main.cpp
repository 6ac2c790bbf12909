// quillmere-wsbridge: lets WebSocket clients reach UDP game servers.

#include "bridge.hpp"
#include "config.hpp"
#include "error.hpp"
#include "logger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace wsbridge;

// How the main body ended: the parser asked to stop, or start-up failed.
using Outcome = std::variant<CliExit, ErrorChain>;

// The runtime: the main body and the listener on the main thread's context;
// the connection tasks on one worker per processor, each a context run by one
// thread. A connection stays on its worker, so its steps never need a lock and
// no completion has to wake another thread.
class Runtime {
public:
    Runtime() {
        for (unsigned i = 0; i < worker_count(); ++i) {
            workers_.push_back(std::make_unique<net::io_context>(1));
            guards_.emplace_back(workers_.back()->get_executor());
        }
        // The contexts open their event-notification descriptors lazily; a
        // timer makes them do it now, so a refusal shows here at start-up.
        net::steady_timer{main_};
        for (auto& worker : workers_) net::steady_timer{*worker};
        for (auto& worker : workers_) threads_.emplace_back([&worker] { worker->run(); });
    }
    ~Runtime() { shut_down(); }

    net::io_context& main_context() { return main_; }
    WorkerPool& workers() { return workers_; }

    // Stops the workers; tasks still queued are dropped.
    void shut_down() {
        for (auto& worker : workers_) worker->stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    static unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

    net::io_context main_{1};
    WorkerPool workers_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

net::awaitable<Outcome> main_body(int argc, char** argv, WorkerPool& workers) {
    logging::init_from_env();
    auto parsed = parse_cli(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) co_return std::move(*exit);
    auto config = Config::from_cli(std::get<Cli>(std::move(parsed)));
    if (!config) co_return std::move(config).error();
    co_return co_await run(std::move(*config), workers);
}

int report(const Outcome& outcome) {
    if (const auto* exit = std::get_if<CliExit>(&outcome)) {
        std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
        std::fflush(stdout);
        return exit->status;
    }
    auto text = fmt::format("Error: {:?}\n", std::get<ErrorChain>(outcome));
    std::fputs(text.c_str(), stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the peer has closed must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const boost::system::system_error& e) {
        auto error = ErrorChain::from_system(std::error_code(e.code().value(), std::system_category()));
        std::fprintf(stderr, "fatal: Failed building the Runtime: %s\n", error.message().c_str());
        return 101;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "fatal: Failed building the Runtime: %s (os error %d)\n", e.code().message().c_str(),
                     e.code().value());
        return 101;
    }

    std::optional<Outcome> outcome;
    net::co_spawn(runtime->main_context(), main_body(argc, argv, runtime->workers()),
                  [&](std::exception_ptr failure, Outcome result) {
                      if (failure) std::rethrow_exception(failure);
                      outcome = std::move(result);
                  });
    runtime->main_context().run();
    runtime->shut_down();
    return report(*outcome);
}
