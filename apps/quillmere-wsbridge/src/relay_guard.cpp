/*
 * Ends a relay from the side. watch() sleeps on one timer until the earlier of the idle deadline
 * and the next due warning summary, and its error result is what reports an idle or draining
 * connection. The go-away callback and admit_warning() share that timer: they change state first,
 * then cancel it so that watch() looks again. finish() writes the count of held-back warnings that
 * is left over.
 */
#include "relay_guard.hpp"

#include <boost/asio/this_coro.hpp>

namespace wsbridge {

using Clock = std::chrono::steady_clock;

RelayGuard::RelayGuard(const net::any_io_executor& executor, const RelayControls& controls,
                       std::shared_ptr<GoAway> go_away, const std::string& label)
    : label_(label),
      idle_timeout_(controls.idle_timeout),
      last_datagram_(Clock::now()),
      go_away_(std::move(go_away)) {
    if (controls.client_datagram_rate) client_rate_.emplace(*controls.client_datagram_rate);
    if (controls.warnings_per_second) warnings_.emplace(*controls.warnings_per_second);
    if (watches()) wake_.emplace(executor);
    if (go_away_) {
        // Asked before the relay began (during the handshake): go at once.
        going_away_ = go_away_->requested;
        go_away_->on_request = [this] {
            going_away_ = true;
            wake_->cancel();
        };
    }
}

RelayGuard::~RelayGuard() {
    // The callback holds a bare `this`, and the shared GoAway can outlive this guard.
    if (go_away_) go_away_->on_request = nullptr;
}

// Needs warnings_ to be set; it is dereferenced unchecked.
bool RelayGuard::admit_warning() {
    bool summary_was_pending = warnings_->summary_due_at().has_value();
    bool admitted = warnings_->admit(Clock::now());
    // The first warning held back in a window: wake the watch so that it
    // writes the summary when the window ends, not at the idle deadline.
    if (!admitted && !summary_was_pending) wake_->cancel();
    return admitted;
}

Clock::time_point RelayGuard::next_wake() const {
    // With neither limit set the wait has no real end, and only a cancel wakes it.
    auto wake = Clock::time_point::max();
    if (idle_timeout_) wake = last_datagram_ + *idle_timeout_;
    if (auto due = warnings_ ? warnings_->summary_due_at() : std::nullopt) wake = std::min(wake, *due);
    return wake;
}

net::awaitable<Result<void>> RelayGuard::watch() {
    auto cancelled = co_await net::this_coro::cancellation_state;
    for (;;) {
        if (going_away_) co_return ErrorChain(fmt::format("[{}] going away: the bridge is draining", label_));
        wake_->expires_at(next_wake());
        // A cancelled timer and a cancelled coroutine both end this wait early, so the
        // cancellation state tells them apart.
        co_await wake_->async_wait(use_nothrow);
        // The race ended: a half finished first.
        if (cancelled.cancelled() != net::cancellation_type::none) co_return Result<void>{};
        auto now = Clock::now();
        if (warnings_)
            if (auto suppressed = warnings_->take_due_summary(now)) write_summary(suppressed);
        // Checked again because a wake may be early: with a 60s timeout and last_datagram_ at
        // 100s, a summary due at 130s wakes the loop, which then sleeps on until 160s.
        if (idle_timeout_ && now >= last_datagram_ + *idle_timeout_)
            co_return ErrorChain(fmt::format("[{}] idle timeout after {}s", label_, idle_timeout_->count()));
    }
}

void RelayGuard::finish() {
    if (warnings_)
        if (auto suppressed = warnings_->take_all_suppressed()) write_summary(suppressed);
}

void RelayGuard::write_summary(std::uint64_t suppressed) const {
    logging::log().warn("[{}] {}", label_, suppressed_text(suppressed));
}

}  // namespace wsbridge
