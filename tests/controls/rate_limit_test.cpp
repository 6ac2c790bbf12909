/*
 * Checks how a rate text becomes a refill rate and a burst size, and how a token bucket built from
 * those two numbers hands out tokens. The time is an argument of each take, so waits of an hour or
 * of one nanosecond are written as offsets from T0 and nothing sleeps. A bucket keeps its state
 * from one take to the next, so the order of the calls is part of what each bucket test checks.
 */
#include "controls/rate_limit.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace wsbridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An arbitrary start, far from the clock's epoch like a real steady clock.
const Clock::time_point T0 = Clock::time_point{} + 1000h;

TEST(ParseRate, AcceptsRatesWithAndWithoutBurst) {
    struct Case {
        std::string_view input;
        double per_second;
        double burst;
    };
    // Without a slash the burst equals the rate but is at least 1, or a slow rate could never
    // gather a whole token: "2.5" gives 2.5, while "0.5" and "0.001" give 1.
    const Case cases[] = {
        {"100", 100, 100}, {"1", 1, 1},       {"0.5", 0.5, 1}, {"2.5", 2.5, 2.5},   {"100/10", 100, 10},
        {"0.5/3", 0.5, 3}, {"100/1", 100, 1}, {"007", 7, 7},   {"0.001", 0.001, 1}, {"1/4294967295", 1, 4294967295.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto rate = parse_rate(c.input);
        ASSERT_TRUE(rate) << fmt::format("{:#}", rate.error());
        EXPECT_EQ(rate->per_second, c.per_second);
        EXPECT_EQ(rate->burst, c.burst);
    }
}

TEST(ParseRate, RejectsWithThePartThatIsWrong) {
    struct Case {
        std::string_view input;
        std::string_view message;
    };
    // The message quotes just the part at fault. The text splits at the first slash, so "/10" has
    // an empty rate and "100/10/2" has the burst '10/2'.
    const Case cases[] = {
        {"0", "rate must be a positive number, got '0'"},
        {"0.0", "rate must be a positive number, got '0.0'"},
        {"", "rate must be a positive number, got ''"},
        {"-1", "rate must be a positive number, got '-1'"},
        {"+1", "rate must be a positive number, got '+1'"},
        {"1e3", "rate must be a positive number, got '1e3'"},
        {"inf", "rate must be a positive number, got 'inf'"},
        {"nan", "rate must be a positive number, got 'nan'"},
        {".5", "rate must be a positive number, got '.5'"},
        {"5.", "rate must be a positive number, got '5.'"},
        {"1.2.3", "rate must be a positive number, got '1.2.3'"},
        {" 100", "rate must be a positive number, got ' 100'"},
        {"100 ", "rate must be a positive number, got '100 '"},
        {"/10", "rate must be a positive number, got ''"},
        {"ten", "rate must be a positive number, got 'ten'"},
        {"100/0", "burst must be a whole number from 1 to 4294967295, got '0'"},
        {"100/", "burst must be a whole number from 1 to 4294967295, got ''"},
        {"100/2.5", "burst must be a whole number from 1 to 4294967295, got '2.5'"},
        {"100/-1", "burst must be a whole number from 1 to 4294967295, got '-1'"},
        {"100/+1", "burst must be a whole number from 1 to 4294967295, got '+1'"},
        {"100/10/2", "burst must be a whole number from 1 to 4294967295, got '10/2'"},
        {"100/4294967296", "burst must be a whole number from 1 to 4294967295, got '4294967296'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto rate = parse_rate(c.input);
        ASSERT_FALSE(rate);
        EXPECT_EQ(fmt::format("{:#}", rate.error()), c.message);
    }
}

// Takes `count` tokens at `now` and returns how many were given.
int take_many(TokenBucket& bucket, Clock::time_point now, int count) {
    int taken = 0;
    // Goes on asking after a refusal, so a token given after one would be counted too.
    for (int i = 0; i < count; ++i) taken += bucket.take(now) ? 1 : 0;
    return taken;
}

TEST(TokenBucket, StartsFullThenRefusesTheNextOne) {
    struct Case {
        RateSpec spec;
        int burst;
    };
    // Tokens are given whole: a burst of 2.5 gives two, and the half left over is not enough for a
    // third.
    const Case cases[] = {
        {{100, 10}, 10}, {{100, 100}, 100}, {{0.5, 1}, 1}, {{1, 1}, 1}, {{3, 7}, 7}, {{2.5, 2.5}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}", c.spec.per_second, c.spec.burst));
        TokenBucket bucket(c.spec);
        EXPECT_EQ(take_many(bucket, T0, c.burst), c.burst);
        EXPECT_FALSE(bucket.take(T0));
        EXPECT_FALSE(bucket.take(T0));  // a refusal takes nothing and gives nothing back
    }
}

TEST(TokenBucket, RefillsOneTokenPerInterval) {
    struct Case {
        RateSpec spec;
        std::chrono::nanoseconds interval;  // 1/N s in whole nanoseconds
    };
    // The interval is cut, not rounded: 1/7 s is 142,857,142.86 ns and the token is due after
    // 142,857,142 ns.
    const Case cases[] = {
        {{100, 10}, 10ms}, {{1, 1}, 1s}, {{3, 3}, 333'333'333ns}, {{7, 2}, 142'857'142ns}, {{1e9, 5}, 1ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.per_second);
        TokenBucket bucket(c.spec);
        const int burst = static_cast<int>(c.spec.burst);
        // Empties the bucket at T0, so that the rounds below see refilled tokens and none left
        // from the start.
        ASSERT_EQ(take_many(bucket, T0, burst + 1), burst);

        auto now = T0;
        for (int round = 0; round < 5; ++round) {
            // At 1 ns the instant before the refill is `now` itself, where a refusal has already
            // been seen.
            if (c.interval > 1ns) {
                EXPECT_FALSE(bucket.take(now + c.interval - 1ns)) << "round " << round;
            }
            now += c.interval;
            EXPECT_TRUE(bucket.take(now)) << "round " << round;
            EXPECT_FALSE(bucket.take(now)) << "round " << round;
        }
    }
}

TEST(TokenBucket, LongIdleRefillsOnlyUpToBurst) {
    TokenBucket bucket({100, 10});
    ASSERT_EQ(take_many(bucket, T0, 10), 10);
    // An hour at 100 per second would earn 360,000 tokens; the cap leaves 10.
    EXPECT_EQ(take_many(bucket, T0 + 1h, 50), 10);
    EXPECT_EQ(take_many(bucket, T0 + 1h + 50ms, 50), 5);  // half the bucket back after half its refill time
}

TEST(TokenBucket, HalfARateLetsOneThroughEveryTwoSeconds) {
    TokenBucket bucket({0.5, 1});
    struct Step {
        std::chrono::milliseconds at;
        bool passes;
    };
    // The five seconds from 4000ms to 9000ms would earn 2.5 tokens, but a burst of 1 keeps one, so
    // 9001ms is refused.
    const Step steps[] = {
        {0ms, true},     {1ms, false},    {1000ms, false}, {1999ms, false}, {2000ms, true},
        {2000ms, false}, {3999ms, false}, {4000ms, true},  {9000ms, true},  {9001ms, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(bucket.take(T0 + step.at), step.passes);
    }
}

TEST(TokenBucket, ClockStandingStillOrSteppingBackGivesNothing) {
    TokenBucket bucket({10, 2});
    ASSERT_EQ(take_many(bucket, T0 + 1s, 2), 2);
    EXPECT_FALSE(bucket.take(T0 + 1s));
    EXPECT_FALSE(bucket.take(T0 + 1s - 1ms));
    EXPECT_FALSE(bucket.take(T0));
    // A token takes 100 ms here. If the call at T0 had moved the bucket's time back, 1.1 s of
    // refill would now fill it with two tokens, and the refusal below would fail.
    EXPECT_TRUE(bucket.take(T0 + 1s + 100ms));  // the step back cost nothing either
    EXPECT_FALSE(bucket.take(T0 + 1s + 100ms));
}

TEST(TokenBucket, ExtremeRatesStayWithinRange) {
    // The interval would be 1e21 ns, while a signed 64-bit count ends near 9.2e18.
    TokenBucket slow({1e-12, 3});  // a token every 31,000 years: clamped, never overflows
    EXPECT_EQ(take_many(slow, T0, 4), 3);
    EXPECT_FALSE(slow.take(T0 + 24h));

    TokenBucket deep({1e-12, 4294967295.0});  // a bucket that would take forever to fill
    EXPECT_TRUE(deep.take(T0));
    EXPECT_TRUE(deep.take(T0 + 1ns));

    // A cost rounded down to zero would let everything through; the refusal at the same instant
    // shows that it is at least 1 ns.
    TokenBucket fast({1e300, 1});  // a cost below one nanosecond: one per nanosecond
    EXPECT_TRUE(fast.take(T0));
    EXPECT_FALSE(fast.take(T0));
    EXPECT_TRUE(fast.take(T0 + 1ns));
}

}  // namespace
}  // namespace wsbridge
