#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace wsbridge {

// At most N warnings of one kind per one-second window; the rest are counted so
// they can be summarised once as "suppressed {k} similar warnings".
//
// A window starts at the first warning after the previous window ended and
// lasts one second. Not thread-safe: one per connection and kind of warning.
class WarningLimiter {
public:
    // per_second >= 1; 0 is taken as 1, since hiding every warning would hide
    // the one that shows the problem.
    explicit WarningLimiter(std::uint32_t per_second);

    // Whether a warning at `now` may be written; when not, it is counted as
    // suppressed. Starting a new window reports nothing: the caller asks
    // take_due_summary(now) first.
    bool admit(std::chrono::steady_clock::time_point now);

    // When the window in which warnings were suppressed has ended by `now`,
    // returns how many were suppressed and forgets them (the caller writes the
    // summary line); otherwise 0.
    std::uint64_t take_due_summary(std::chrono::steady_clock::time_point now);

    // Everything suppressed and not yet summarised, whatever the time (at the
    // end of a connection).
    std::uint64_t take_all_suppressed();

    // When a summary will be due (the end of the window of the latest
    // suppressed warning), if anything is suppressed; else nullopt.
    std::optional<std::chrono::steady_clock::time_point> summary_due_at() const;

private:
    std::uint32_t per_second_;
    std::optional<std::chrono::steady_clock::time_point> window_end_;  // nullopt before the first warning
    std::uint32_t admitted_in_window_ = 0;
    std::uint64_t suppressed_ = 0;
    std::chrono::steady_clock::time_point summary_due_{};  // meaningful while suppressed_ > 0
};

// The summary line's text, without the "[label] " prefix:
// "suppressed 3 similar warnings".
std::string suppressed_text(std::uint64_t count);

}  // namespace wsbridge
