/*
 * Owns the threads and event loops the bridge runs on: a main context, run by the thread that
 * calls serve(), and a pool of worker contexts with a thread each. create() turns a system error
 * during set-up into a returned error. serve() blocks until the main context runs out of work,
 * then joins the workers and returns the error that run() ended with.
 */
#include "runtime.hpp"

#include "listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <system_error>
#include <thread>

namespace wsbridge {

struct Runtime::Contexts {
    Contexts() {
        for (unsigned i = 0; i < worker_count(); ++i) {
            workers.push_back(std::make_unique<net::io_context>(1));
            // Without a guard, run() would return at once on a worker that has no task yet.
            guards.emplace_back(workers.back()->get_executor());
        }
        // The contexts open their event-notification descriptors lazily; a
        // timer makes them do it now, so a refusal shows here at start-up.
        net::steady_timer{main};
        for (auto& worker : workers) net::steady_timer{*worker};
        try {
            // Each thread refers to its element of workers, so the vector must not grow from here
            // on.
            for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
        } catch (...) {
            shut_down();  // a thread left joinable would end the process instead of the report
            throw;
        }
    }
    ~Contexts() { shut_down(); }

    // Stops the workers; tasks still queued are dropped.
    void shut_down() {
        // Runs again from the destructor after serve(); a repeated stop does nothing and joined
        // threads are skipped.
        for (auto& worker : workers) worker->stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    // hardware_concurrency() may return 0 when the count is unknown.
    static unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

    net::io_context main{1};
    WorkerPool workers;
    // Declared after workers so that the guards are destroyed before the contexts they refer to.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
};

Result<std::unique_ptr<Runtime>> Runtime::create() {
    try {
        return std::unique_ptr<Runtime>(new Runtime(std::make_unique<Contexts>()));
    } catch (const boost::system::system_error& e) {
        return ErrorChain::from(std::error_code(e.code().value(), std::system_category()));
    } catch (const std::system_error& e) {
        return ErrorChain::from(e.code());
    }
}

Runtime::Runtime(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
Runtime::~Runtime() = default;

ErrorChain Runtime::serve(Config config) {
    std::optional<ErrorChain> failure;
    net::co_spawn(contexts_->main, run(std::move(config), contexts_->workers),
                  [&](std::exception_ptr thrown, ErrorChain error) {
                      // Leaves through main.run() below, and so out of serve().
                      if (thrown) std::rethrow_exception(thrown);
                      failure = std::move(error);
                  });
    contexts_->main.run();
    contexts_->shut_down();
    return std::move(*failure);
}

}  // namespace wsbridge
