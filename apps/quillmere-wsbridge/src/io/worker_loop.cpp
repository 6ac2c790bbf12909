#include "io/worker_loop.hpp"

#include <sys/prctl.h>

#include <thread>

namespace wsbridge {

namespace {

// Handles what is ready; when nothing is, waits for the next readiness and
// handles it. Returns false once the context has stopped.
bool handle_ready_or_wait(net::io_context& context) {
    if (context.poll() > 0) return true;
    return context.run_one() > 0;
}

}  // namespace

void run_worker(net::io_context& context, std::chrono::microseconds batch_delay) {
    if (batch_delay.count() == 0) {
        context.run();
        return;
    }
    // The default slack (50 µs) would lengthen every delay by as much again.
    ::prctl(PR_SET_TIMERSLACK, std::chrono::nanoseconds(TIMER_SLACK).count(), 0, 0, 0);
    while (handle_ready_or_wait(context) && !context.stopped()) std::this_thread::sleep_for(batch_delay);
}

}  // namespace wsbridge
