#pragma once

// The one way a relay's coroutine is woken for work that arrives from
// elsewhere on its worker: a timer that never fires by itself, cancelled to
// ring. A ring while nobody waits is not kept, so the waiter checks for its
// work before it waits, on the same worker as the one who rings.

#include "io/io_types.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace wsbridge {

class Doorbell {
public:
    explicit Doorbell(const ConnectionExecutor& executor) : timer_(executor) {}

    void ring() { timer_.cancel(); }

    // Waits for the next ring: true when it rang, false when the wait itself
    // was cancelled (the relay is ending).
    net::awaitable<bool> wait() {
        timer_.expires_at(net::steady_timer::time_point::max());
        co_await timer_.async_wait(use_nothrow);
        auto state = co_await net::this_coro::cancellation_state;
        co_return state.cancelled() == net::cancellation_type::none;
    }

private:
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                              ConnectionExecutor>
        timer_;
};

}  // namespace wsbridge
