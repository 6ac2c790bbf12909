#include "io/lookup.hpp"

#include "base/logger.hpp"
#include "controls/lookup_queue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace wsbridge {

namespace {

using net::ip::udp;
using LookupResult = std::tuple<boost::system::error_code, udp::resolver::results_type>;

// One lookup, shared by the connection waiting for it and the thread running
// it, so that either may leave first.
struct PendingLookup {
    PendingLookup(const net::any_io_executor& executor, std::string host, std::string service)
        : host(std::move(host)), service(std::move(service)), done(executor, net::steady_timer::time_point::max()) {}

    const std::string host, service;
    LookupQueue::Ticket ticket = 0;
    // Touched on the connection's thread only: the result is handed over
    // there.
    net::steady_timer done;  // never expires; cancelled when the result is in
    std::optional<LookupResult> result;
};

using Started = std::vector<std::shared_ptr<PendingLookup>>;

// The lookups waiting and running, and the threads they run on. Made on the
// first lookup, so a bridge whose clients name only literal addresses starts
// no thread for it. Never destroyed: joining its threads at exit would wait
// for lookups nobody needs any more.
class Lookups {
public:
    static Lookups& instance() {
        static auto* lookups = new Lookups;
        return *lookups;
    }

    // Queues `pending` for `client`, and starts whatever may start.
    void add(const std::shared_ptr<PendingLookup>& pending, const IpAddress& client) {
        Started started;
        {
            std::lock_guard lock(mutex_);
            pending->ticket = queue_.add(client);
            waiting_.emplace(pending->ticket, pending);
            started = start_what_may();
        }
        run(std::move(started));
    }

    // Drops a lookup whose connection stopped waiting, if it has not started.
    void abandon(const PendingLookup& pending) {
        std::lock_guard lock(mutex_);
        if (!queue_.remove(pending.ticket)) return;
        waiting_.erase(pending.ticket);
        log_counts();
    }

private:
    Lookups() : threads_(LOOKUP_THREADS) {}

    // The lookups the queue lets start now. Called with the lock held.
    Started start_what_may() {
        Started started;
        while (auto ticket = queue_.start_next()) {
            auto waiting = waiting_.extract(*ticket);
            started.push_back(std::move(waiting.mapped()));
        }
        return started;
    }

    void run(Started started) {
        for (auto& pending : started)
            net::post(threads_, [this, pending = std::move(pending)]() mutable { resolve(std::move(pending)); });
    }

    // Runs on one of the threads, which it may block.
    void resolve(std::shared_ptr<PendingLookup> pending) {
        udp::resolver resolver(threads_);
        boost::system::error_code ec;
        auto results = resolver.resolve(pending->host, pending->service, ec);
        Started started;
        {
            std::lock_guard lock(mutex_);
            queue_.finish(pending->ticket);
            log_counts();
            started = start_what_may();
        }
        run(std::move(started));
        auto executor = pending->done.get_executor();
        net::post(executor, [pending = std::move(pending), outcome = LookupResult{ec, std::move(results)}]() mutable {
            pending->result = std::move(outcome);
            pending->done.cancel();
        });
    }

    // Called with the lock held.
    void log_counts() const {
        logging::log().debug("[lookups] {} running, {} waiting", queue_.running(), queue_.waiting());
    }

    std::mutex mutex_;
    LookupQueue queue_{{.threads = LOOKUP_THREADS, .shared_below = LOOKUPS_SHARED_BELOW}};
    std::unordered_map<LookupQueue::Ticket, std::shared_ptr<PendingLookup>> waiting_;
    net::thread_pool threads_;
};

}  // namespace

net::awaitable<LookupResult> look_up(std::string host, std::string service, IpAddress client) {
    auto pending =
        std::make_shared<PendingLookup>(co_await net::this_coro::executor, std::move(host), std::move(service));
    auto& lookups = Lookups::instance();
    lookups.add(pending, client);
    // The wait ends when the result is handed over, or when the caller's
    // wait is cancelled (the handshake timeout), which abandons the lookup.
    co_await pending->done.async_wait(use_nothrow);
    if (pending->result) co_return std::move(*pending->result);
    lookups.abandon(*pending);
    co_return LookupResult{net::error::operation_aborted, {}};
}

}  // namespace wsbridge
