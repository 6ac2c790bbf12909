/*
 * Keeps the open connections on a mutex-guarded list and runs the shutdown wait over it. A
 * connection is listed for as long as its entry lives, so the drain only has to poll the count. If
 * the first wait runs out, a request is posted to each remaining connection, and a second, shorter
 * wait follows.
 */
#include "io/drain.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace wsbridge {

namespace {

using Clock = std::chrono::steady_clock;

// How often the drain looks whether the connections are gone: a drain takes
// seconds, and a list shared by the workers needs no wake-up from each of them.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);
constexpr auto GRACE_AFTER_GOING_AWAY = std::chrono::seconds(1);

net::awaitable<void> wait_until_gone(const OpenConnections& open, Clock::time_point deadline) {
    net::steady_timer timer(co_await net::this_coro::executor);
    while (open.count() > 0 && Clock::now() < deadline) {
        // Cut to the time left: with 20 ms to go it sleeps 20 ms, not 50.
        timer.expires_after(std::min<Clock::duration>(POLL_INTERVAL, deadline - Clock::now()));
        co_await timer.async_wait(use_nothrow);
    }
}

}  // namespace

OpenConnections::Entry::~Entry() {
    // A moved-from entry holds null; the node is now its successor's to erase.
    if (!open_) return;
    std::lock_guard lock(open_->mutex_);
    open_->connections_.erase(at_);
}

OpenConnections::Entry OpenConnections::add(net::any_io_executor executor) {
    auto go_away = std::make_shared<GoAway>(std::move(executor));
    std::lock_guard lock(mutex_);
    connections_.push_front(std::move(go_away));
    // The lock is still held, so begin() is the node just added; other insertions and erasures
    // leave that iterator valid.
    return Entry(shared_from_this(), connections_.begin());
}

std::size_t OpenConnections::count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void OpenConnections::ask_all_to_go_away() {
    std::lock_guard lock(mutex_);
    // The captured pointer keeps the GoAway alive if its entry is erased before the handler runs.
    for (const auto& connection : connections_)
        net::post(connection->executor, [connection] {
            connection->requested = true;
            if (connection->on_request) connection->on_request();
        });
}

net::awaitable<std::size_t> drain(OpenConnections& open, std::chrono::seconds drain_time) {
    const auto open_at_start = open.count();
    co_await wait_until_gone(open, Clock::now() + drain_time);
    if (open.count() > 0) {
        open.ask_all_to_go_away();
        co_await wait_until_gone(open, Clock::now() + GRACE_AFTER_GOING_AWAY);
    }
    co_return open_at_start;
}

}  // namespace wsbridge
