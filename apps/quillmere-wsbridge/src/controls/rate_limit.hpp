#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace wsbridge {

// How many datagrams per second pass on average, and how many may pass at once
// after a quiet spell.
struct RateSpec {
    double per_second = 0;
    double burst = 0;
};

// "N" or "N/BURST": N a positive decimal number of datagrams per second ("100",
// "0.5"), BURST a whole number of at least 1; without BURST the burst is max(1, N).
Result<RateSpec> parse_rate(std::string_view text);

// A token bucket: starts full (burst tokens), refills at per_second, never
// above burst. Kept as the time at which the bucket is full again, in whole
// nanoseconds, so that a take exactly 1/N s after the last one is never lost
// to rounding, and a clock that stands still or steps back changes nothing.
class TokenBucket {
public:
    // `spec` as parse_rate returns it (per_second > 0, burst >= 1).
    explicit TokenBucket(RateSpec spec);

    // Takes one token at `now` when there is one; false means the datagram is
    // over the rate.
    bool take(std::chrono::steady_clock::time_point now);

private:
    std::chrono::nanoseconds cost_;      // the time one token takes to refill
    std::chrono::nanoseconds capacity_;  // the time a whole bucket takes to refill
    std::chrono::steady_clock::time_point full_at_ = std::chrono::steady_clock::time_point::min();
};

}  // namespace wsbridge
