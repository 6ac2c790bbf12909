#include "lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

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

// Runs on a thread of the pool, which it may block.
net::awaitable<LookupResult> look_up_here(std::string host, std::string service) {
    udp::resolver resolver(co_await net::this_coro::executor);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, service, ec);
    co_return LookupResult{ec, std::move(results)};
}

}  // namespace

net::awaitable<LookupResult> look_up(std::string host, std::string service) {
    co_return co_await net::co_spawn(lookup_pool(), look_up_here(std::move(host), std::move(service)),
                                     net::use_awaitable);
}

}  // namespace wsbridge
