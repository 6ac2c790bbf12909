#pragma once

// The graceful drain (--drain-timeout): the connections open in the process,
// so that on a stop signal the bridge can stop accepting, let them run for a
// while, then ask each relay to go away with a Close and exit once they are gone.

#include "io/io_types.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace wsbridge {

// One connection's part in a drain. Touched on the connection's executor
// only, where the drain's request is posted.
struct GoAway {
    explicit GoAway(net::any_io_executor executor_) : executor(std::move(executor_)) {}

    net::any_io_executor executor;
    bool requested = false;
    std::function<void()> on_request;  // set by the relay while it runs
};

// Shared with its entries: a connection cut at exit, still in its handshake,
// leaves its entry when the worker contexts are destroyed, after the drain.
class OpenConnections : public std::enable_shared_from_this<OpenConnections> {
public:
    // Keeps one connection on the list for as long as it lives.
    class Entry {
    public:
        Entry(std::shared_ptr<OpenConnections> open, std::list<std::shared_ptr<GoAway>>::iterator at)
            : open_(std::move(open)), at_(at) {}
        Entry(Entry&& other) noexcept = default;
        Entry& operator=(Entry&&) = delete;
        ~Entry();

        const std::shared_ptr<GoAway>& go_away() const { return *at_; }

    private:
        std::shared_ptr<OpenConnections> open_;  // null once moved from
        std::list<std::shared_ptr<GoAway>>::iterator at_;
    };

    Entry add(net::any_io_executor executor);
    std::size_t count() const;

    // Asks every relay to go away (each sends its Close and ends); a
    // connection still in its handshake goes when the relay would start.
    void ask_all_to_go_away();

private:
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<GoAway>> connections_;
};

// Waits until every connection has ended, or `drain_time` has passed; then
// asks the rest to go away and waits at most one more second. Returns how
// many connections were open when the drain began.
net::awaitable<std::size_t> drain(OpenConnections& open, std::chrono::seconds drain_time);

}  // namespace wsbridge
