#include "controls/rate_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace wsbridge {

namespace {

// Caps that keep the nanosecond sums far from overflow. A token that takes
// more than about eleven days to come back, or a bucket more than about thirty
// years to fill, is as good as never for one connection.
constexpr double LONGEST_COST_NS = 1e15;
constexpr double LONGEST_CAPACITY_NS = 1e18;

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only "digits" or "digits.digits": from_chars alone would also take "-1",
// "inf", "nan" and "1e3".
bool is_plain_decimal(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return all_digits(text);
    return all_digits(text.substr(0, dot)) && all_digits(text.substr(dot + 1));
}

Result<double> parse_per_second(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    const bool whole = is_plain_decimal(text) && ec == std::errc{} && end == text.data() + text.size();
    if (!whole || !(value > 0) || !std::isfinite(value))
        return ErrorChain(fmt::format("rate must be a positive number, got '{}'", text));
    return value;
}

Result<double> parse_burst(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    const bool whole = all_digits(text) && ec == std::errc{} && end == text.data() + text.size();
    if (!whole || value < 1)
        return ErrorChain(fmt::format("burst must be a whole number from 1 to {}, got '{}'",
                                      std::numeric_limits<std::uint32_t>::max(), text));
    return value;
}

// Whole nanoseconds from `lowest` to `highest`; NaN counts as too long.
std::chrono::nanoseconds clamped_ns(double ns, double lowest, double highest) {
    if (!(ns < highest)) return std::chrono::nanoseconds(static_cast<std::int64_t>(highest));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(lowest, ns)));
}

}  // namespace

Result<RateSpec> parse_rate(std::string_view text) {
    const auto slash = text.find('/');
    auto per_second = parse_per_second(text.substr(0, slash));
    if (!per_second) return per_second.error();
    if (slash == std::string_view::npos) return RateSpec{*per_second, std::max(1.0, *per_second)};

    auto burst = parse_burst(text.substr(slash + 1));
    if (!burst) return burst.error();
    return RateSpec{*per_second, *burst};
}

// The cost is rounded down, so that a take exactly 1/N s (in whole
// nanoseconds) after the bucket ran dry always finds its token.
TokenBucket::TokenBucket(RateSpec spec)
    : cost_(clamped_ns(std::floor(1e9 / spec.per_second), 1, LONGEST_COST_NS)),
      capacity_(clamped_ns(spec.burst * static_cast<double>(cost_.count()), 0, LONGEST_CAPACITY_NS)) {}

// The bucket holds (capacity - (full_at - now)) / cost tokens; a take moves
// full_at one cost later, and is allowed while full_at stays within capacity
// of now. A full bucket's full_at lies in the past, so it starts from now.
bool TokenBucket::take(std::chrono::steady_clock::time_point now) {
    const auto full_after_take = std::max(full_at_, now) + cost_;
    if (full_after_take - now > capacity_) return false;
    full_at_ = full_after_take;
    return true;
}

}  // namespace wsbridge
