#pragma once

// What a relay consults for the opt-in controls: the client's datagram rate,
// the budget of dropped-datagram warnings, the idle timeout, the drain's
// request to go away, and the metrics. With none of them set, each check is
// one test of a null pointer or an empty optional, and no timer runs.

#include "controls/controls.hpp"
#include "io/client_paths.hpp"
#include "io/drain.hpp"
#include "base/error.hpp"
#include "io/io_types.hpp"
#include "base/logger.hpp"
#include "metrics/metrics.hpp"
#include "controls/rate_limit.hpp"
#include "controls/warning_limit.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace wsbridge {

class RelayGuard {
public:
    RelayGuard(const net::any_io_executor& executor, const RelayControls& controls, std::shared_ptr<GoAway> go_away,
               const std::string& label);
    ~RelayGuard();
    RelayGuard(const RelayGuard&) = delete;
    RelayGuard& operator=(const RelayGuard&) = delete;

    // Whether a datagram from the client is within its rate; one over it is
    // to be dropped.
    bool admit_client_datagram() {
        return !state_ || !state_->client_rate || state_->client_rate->take(std::chrono::steady_clock::now());
    }

    // Notes a relayed datagram: for the idle timeout, and counts it.
    void saw_datagram(metrics::Direction direction, std::size_t payload_bytes) {
        if (meter_) meter_->relayed(direction, payload_bytes);
        if (state_ && state_->idle_timeout) state_->last_datagram = std::chrono::steady_clock::now();
    }
    // The same, for a datagram that travelled over `path`, which the side
    // paths' own counters tell apart.
    void saw_datagram_over(ClientPath path, metrics::Direction direction, std::size_t payload_bytes) {
        saw_datagram(direction, payload_bytes);
        if (!meter_) return;
        if (path == ClientPath::data_channel) meter_->relayed_over_channel(direction);
        if (path == ClientPath::webtransport) meter_->relayed_over_session(direction);
    }

    // Counts a dropped datagram and writes its warning, unless the budget for
    // this second is spent; what is held back is summarised later.
    template <class... Args>
    void drop(metrics::DropReason reason, fmt::format_string<Args...> format, Args&&... args) {
        if (meter_) meter_->dropped(reason);
        if (state_ && state_->warnings && !admit_warning()) return;
        logging::log().warn(format, std::forward<Args>(args)...);
    }

    // The connection's label, which every line of the relay starts with.
    const std::string& label() const { return label_; }

    // Whether watch() has anything to do.
    bool watches() const { return state_ != nullptr; }

    // Runs beside the two halves: writes the summaries of held-back warnings
    // as they fall due, and ends with an error when no datagram passed for
    // the idle timeout or the drain asks the relay to go away. Otherwise it
    // runs until cancelled.
    net::awaitable<Result<void>> watch();

    // The Close the relay sends when watch() ended it: going away or idle.
    std::string_view close_reason() const;

    // Summarises what is still held back, at the end of the relay.
    void finish();

private:
    // Only when a control is set or a drain may ask: a relay without them
    // carries one null pointer.
    struct State {
        explicit State(const net::any_io_executor& executor) : wake(executor) {}

        std::optional<TokenBucket> client_rate;
        std::optional<WarningLimiter> warnings;
        std::optional<std::chrono::seconds> idle_timeout;
        std::chrono::steady_clock::time_point last_datagram = std::chrono::steady_clock::now();
        std::shared_ptr<GoAway> go_away;
        bool going_away = false;
        // watch()'s; cancelled early when a summary falls due sooner than it
        // was set for, or the drain asks the relay to go.
        net::steady_timer wake;
    };

    bool admit_warning();
    std::chrono::steady_clock::time_point next_wake() const;
    void write_summary(std::uint64_t suppressed) const;

    const std::string& label_;
    std::unique_ptr<State> state_;
    // This worker's counters, null while metrics are off. The connection
    // stays on its worker, so it is the only thread that writes them.
    metrics::Shard* const meter_ = metrics::this_thread();
};

}  // namespace wsbridge
