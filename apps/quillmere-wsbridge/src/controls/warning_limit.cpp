#include "controls/warning_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace wsbridge {

namespace {

constexpr std::chrono::seconds WINDOW{1};

}  // namespace

WarningLimiter::WarningLimiter(std::uint32_t per_second) : per_second_(std::max<std::uint32_t>(per_second, 1)) {}

bool WarningLimiter::admit(std::chrono::steady_clock::time_point now) {
    if (!window_end_ || now >= *window_end_) {
        window_end_ = now + WINDOW;
        admitted_in_window_ = 0;
    }
    if (admitted_in_window_ < per_second_) {
        ++admitted_in_window_;
        return true;
    }
    // Suppressions left over from an earlier window (the caller did not ask
    // for their summary) join this one's and are reported with it.
    ++suppressed_;
    summary_due_ = *window_end_;
    return false;
}

std::uint64_t WarningLimiter::take_due_summary(std::chrono::steady_clock::time_point now) {
    if (suppressed_ == 0 || now < summary_due_) return 0;
    return take_all_suppressed();
}

std::uint64_t WarningLimiter::take_all_suppressed() {
    return std::exchange(suppressed_, 0);
}

std::optional<std::chrono::steady_clock::time_point> WarningLimiter::summary_due_at() const {
    if (suppressed_ == 0) return std::nullopt;
    return summary_due_;
}

std::string suppressed_text(std::uint64_t count) {
    return fmt::format("suppressed {} similar warnings", count);
}

}  // namespace wsbridge
