#include "io/lookup.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <optional>

namespace wsbridge {

namespace {

using net::ip::udp;
using LookupResult = std::tuple<boost::system::error_code, udp::resolver::results_type>;

// Made on the first lookup, so a bridge whose clients name only literal
// addresses starts no thread for it. Never destroyed: joining its threads at
// exit would wait for lookups nobody needs any more.
net::thread_pool& lookup_pool() {
    static auto* pool = new net::thread_pool(LOOKUPS_AT_ONCE);
    return *pool;
}

// One lookup, shared by the connection waiting for it and the pool thread
// running it, so that either may leave first.
struct PendingLookup {
    explicit PendingLookup(const net::any_io_executor& executor)
        : done(executor, net::steady_timer::time_point::max()) {}

    std::atomic<bool> abandoned{false};
    // Touched on the connection's thread only: the pool hands the result
    // over there.
    net::steady_timer done;  // never expires; cancelled when the result is in
    std::optional<LookupResult> result;
};

// Runs on a thread of the pool, which it may block.
void run_lookup(std::shared_ptr<PendingLookup> pending, const std::string& host, const std::string& service) {
    // A lookup whose connection has gone while it queued frees its place
    // without asking anyone.
    if (pending->abandoned) return;
    udp::resolver resolver(lookup_pool());
    boost::system::error_code ec;
    auto results = resolver.resolve(host, service, ec);
    auto executor = pending->done.get_executor();
    net::post(executor, [pending = std::move(pending), outcome = LookupResult{ec, std::move(results)}]() mutable {
        pending->result = std::move(outcome);
        pending->done.cancel();
    });
}

}  // namespace

net::awaitable<LookupResult> look_up(std::string host, std::string service) {
    auto pending = std::make_shared<PendingLookup>(co_await net::this_coro::executor);
    net::post(lookup_pool(), [pending, host = std::move(host), service = std::move(service)] {
        run_lookup(pending, host, service);
    });
    // The wait ends when the result is handed over, or when the caller's
    // wait is cancelled (the handshake timeout), which abandons the lookup.
    co_await pending->done.async_wait(use_nothrow);
    if (pending->result) co_return std::move(*pending->result);
    pending->abandoned = true;
    co_return LookupResult{net::error::operation_aborted, {}};
}

}  // namespace wsbridge
