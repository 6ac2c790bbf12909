/*
 * Checks a limiter that admits a set number of warnings per one-second window, counts those it
 * refuses, and says when a summary of that count is due. The caller passes the time in and does
 * the reporting: it asks for a due summary first, then offers the new warning. Taking a count
 * clears it, so a suppressed warning is reported once.
 */
#include "controls/warning_limit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wsbridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point T0 = Clock::time_point{} + 1000h;

TEST(WarningLimiter, AdmitsNPerWindowAndCountsTheRest) {
    struct Case {
        std::uint32_t per_second;
        int attempts;
        int admitted;
    };
    // Attempts are 10 ms apart, so even ten of them stay inside one window. A limit of 0 acts as
    // 1: of four attempts one is admitted and three are counted.
    const Case cases[] = {{1, 1, 1}, {1, 5, 1}, {3, 3, 3}, {3, 10, 3}, {0, 4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} per second, {} attempts", c.per_second, c.attempts));
        WarningLimiter limiter(c.per_second);
        int admitted = 0;
        for (int i = 0; i < c.attempts; ++i) admitted += limiter.admit(T0 + i * 10ms) ? 1 : 0;
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(limiter.take_all_suppressed(), static_cast<std::uint64_t>(c.attempts - c.admitted));
    }
}

TEST(WarningLimiter, NothingSuppressedMeansNoSummary) {
    WarningLimiter limiter(2);
    EXPECT_FALSE(limiter.summary_due_at());
    EXPECT_TRUE(limiter.admit(T0));
    // Using up the limit exactly makes no summary due; that takes a refusal.
    EXPECT_TRUE(limiter.admit(T0));
    EXPECT_FALSE(limiter.summary_due_at());
    EXPECT_EQ(limiter.take_due_summary(T0 + 1h), 0u);
    EXPECT_EQ(limiter.take_all_suppressed(), 0u);
}

TEST(WarningLimiter, SummaryIsDueWhenTheWindowEnds) {
    WarningLimiter limiter(2);
    // The window runs from its first warning, not from a whole second, and its end is exclusive:
    // 1099ms is still refused, and at 1100ms the summary can be taken.
    ASSERT_TRUE(limiter.admit(T0 + 100ms));  // the window is [T0+100ms, T0+1100ms)
    ASSERT_TRUE(limiter.admit(T0 + 200ms));
    ASSERT_FALSE(limiter.admit(T0 + 300ms));
    ASSERT_FALSE(limiter.admit(T0 + 1099ms));

    EXPECT_EQ(limiter.summary_due_at(), T0 + 1100ms);
    EXPECT_EQ(limiter.take_due_summary(T0 + 1099ms), 0u);
    EXPECT_EQ(limiter.summary_due_at(), T0 + 1100ms);  // asking early forgets nothing
    EXPECT_EQ(limiter.take_due_summary(T0 + 1100ms), 2u);
    EXPECT_FALSE(limiter.summary_due_at());
    EXPECT_EQ(limiter.take_due_summary(T0 + 2s), 0u);  // told once
}

TEST(WarningLimiter, NewWindowStartsAtTheFirstWarningAfterTheLast) {
    WarningLimiter limiter(2);
    struct Step {
        std::chrono::milliseconds at;
        bool admitted;
    };
    // One limiter goes through all steps in order. Were windows aligned to whole seconds, 6000ms
    // would open a new one and 6299ms would be its second warning, thus admitted.
    const Step steps[] = {
        {0ms, true},    {10ms, true},   {20ms, false},   {999ms, false},  // window [0, 1000)
        {1000ms, true}, {1500ms, true}, {1999ms, false},                  // window [1000, 2000)
        {5300ms, true}, {6000ms, true}, {6299ms, false},                  // quiet, then window [5300, 6300)
        {6300ms, true},                                                   // window [6300, 7300)
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(limiter.admit(T0 + step.at), step.admitted);
    }
}

TEST(WarningLimiter, StartingAWindowLeavesTheSummaryToTheCaller) {
    WarningLimiter limiter(1);
    ASSERT_TRUE(limiter.admit(T0));
    ASSERT_FALSE(limiter.admit(T0 + 500ms));

    // The caller's order at a new warning: the summary first, then the warning.
    EXPECT_EQ(limiter.take_due_summary(T0 + 3s), 1u);
    EXPECT_TRUE(limiter.admit(T0 + 3s));
    EXPECT_FALSE(limiter.summary_due_at());
}

TEST(WarningLimiter, UnsummarisedCountsJoinTheNextWindows) {
    WarningLimiter limiter(1);
    ASSERT_TRUE(limiter.admit(T0));
    ASSERT_FALSE(limiter.admit(T0 + 100ms));
    ASSERT_TRUE(limiter.admit(T0 + 2s));  // a new window, the old summary not yet taken
    ASSERT_FALSE(limiter.admit(T0 + 2100ms));

    // The new window moves the due time from T0 + 1s to T0 + 3s. The older count waits with it, so
    // 2500ms yields nothing and 3s yields both.
    EXPECT_EQ(limiter.summary_due_at(), T0 + 3s);
    EXPECT_EQ(limiter.take_due_summary(T0 + 2500ms), 0u);
    EXPECT_EQ(limiter.take_due_summary(T0 + 3s), 2u);
}

TEST(WarningLimiter, TakeAllSuppressedWhateverTheTime) {
    WarningLimiter limiter(1);
    ASSERT_TRUE(limiter.admit(T0));
    ASSERT_FALSE(limiter.admit(T0));
    ASSERT_FALSE(limiter.admit(T0 + 1ms));
    // Works before the window has ended and clears the due time along with the count, so nothing
    // is reported twice.
    EXPECT_EQ(limiter.take_all_suppressed(), 2u);
    EXPECT_FALSE(limiter.summary_due_at());
    EXPECT_EQ(limiter.take_due_summary(T0 + 1h), 0u);
    EXPECT_EQ(limiter.take_all_suppressed(), 0u);
}

TEST(SuppressedText, NamesTheCount) {
    EXPECT_EQ(suppressed_text(3), "suppressed 3 similar warnings");
    // The largest unsigned 64-bit count must print in full, with no sign or wrap.
    EXPECT_EQ(suppressed_text(18446744073709551615u), "suppressed 18446744073709551615 similar warnings");
}

}  // namespace
}  // namespace wsbridge
