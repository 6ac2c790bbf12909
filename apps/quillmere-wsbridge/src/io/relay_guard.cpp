#include "io/relay_guard.hpp"

#include <boost/asio/this_coro.hpp>

namespace wsbridge {

using Clock = std::chrono::steady_clock;

RelayGuard::RelayGuard(const net::any_io_executor& executor, const RelayControls& controls,
                       std::shared_ptr<GoAway> go_away, const std::string& label)
    : label_(label) {
    if (!controls.idle_timeout && !controls.client_datagram_rate && !controls.warnings_per_second && !go_away) return;
    state_ = std::make_unique<State>(executor);
    if (controls.client_datagram_rate) state_->client_rate.emplace(*controls.client_datagram_rate);
    if (controls.warnings_per_second) state_->warnings.emplace(*controls.warnings_per_second);
    state_->idle_timeout = controls.idle_timeout;
    if (go_away) {
        // Asked before the relay began (during the handshake): go at once.
        state_->going_away = go_away->requested;
        go_away->on_request = [state = state_.get()] {
            state->going_away = true;
            state->wake.cancel();
        };
        state_->go_away = std::move(go_away);
    }
}

RelayGuard::~RelayGuard() {
    if (state_ && state_->go_away) state_->go_away->on_request = nullptr;
}

std::string_view RelayGuard::close_reason() const {
    return state_ && state_->going_away ? "going away" : "idle timeout";
}

bool RelayGuard::admit_warning() {
    auto& warnings = *state_->warnings;
    bool summary_was_pending = warnings.summary_due_at().has_value();
    bool admitted = warnings.admit(Clock::now());
    // The first warning held back in a window: wake the watch so that it
    // writes the summary when the window ends, not at the idle deadline.
    if (!admitted && !summary_was_pending) state_->wake.cancel();
    return admitted;
}

Clock::time_point RelayGuard::next_wake() const {
    auto wake = Clock::time_point::max();
    if (state_->idle_timeout) wake = state_->last_datagram + *state_->idle_timeout;
    if (auto due = state_->warnings ? state_->warnings->summary_due_at() : std::nullopt) wake = std::min(wake, *due);
    return wake;
}

net::awaitable<Result<void>> RelayGuard::watch() {
    auto cancelled = co_await net::this_coro::cancellation_state;
    for (;;) {
        if (state_->going_away) co_return ErrorChain(fmt::format("[{}] going away: the bridge is draining", label_));
        state_->wake.expires_at(next_wake());
        co_await state_->wake.async_wait(use_nothrow);
        // The race ended: a half finished first.
        if (cancelled.cancelled() != net::cancellation_type::none) co_return Result<void>{};
        auto now = Clock::now();
        if (state_->warnings)
            if (auto suppressed = state_->warnings->take_due_summary(now)) write_summary(suppressed);
        if (state_->idle_timeout && now >= state_->last_datagram + *state_->idle_timeout)
            co_return ErrorChain(fmt::format("[{}] idle timeout after {}s", label_, state_->idle_timeout->count()));
    }
}

void RelayGuard::finish() {
    if (state_ && state_->warnings)
        if (auto suppressed = state_->warnings->take_all_suppressed()) write_summary(suppressed);
}

void RelayGuard::write_summary(std::uint64_t suppressed) const {
    logging::log().warn("[{}] {}", label_, suppressed_text(suppressed));
}

}  // namespace wsbridge
