/*
 * Pins the rule that the worker count is the smaller of the usable processors and the CPU quota
 * rounded up, and that the explanation names whichever limit decided. The quota readers are tested
 * apart from it, on literal text instead of the machine's own cgroup files.
 */
#include "config/worker_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wsbridge {
namespace {

TEST(FitWorkers, OnePerUsableProcessorWithinTheQuotaRoundedUp) {
    struct Case {
        unsigned usable;
        std::optional<double> quota;
        unsigned workers;
        std::string why;
    };
    const Case cases[] = {
        {2, std::nullopt, 2, "2 processors the process may run on"},
        {1, std::nullopt, 1, "1 processor the process may run on"},
        {0, std::nullopt, 1, "1 processor the process may run on"},  // never none
        {64, 1.0, 1, "the cgroup CPU quota of 1 processors (of 64 processors the process may run on)"},
        {64, 1.5, 2, "the cgroup CPU quota of 1.5 processors (of 64 processors the process may run on)"},
        {64, 0.25, 1, "the cgroup CPU quota of 0.25 processors (of 64 processors the process may run on)"},
        {4, 8.0, 4, "4 processors the process may run on"},  // a quota above the affinity changes nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto budget = fit_workers(c.usable, c.quota);
        EXPECT_EQ(budget.workers, c.workers);
        EXPECT_EQ(budget.why, c.why);
    }
}

TEST(CgroupQuota, ReadsVersion2AndVersion1Files) {
    // Quota and period share one line here: 150000 / 100000 = 1.5. The word max and a missing or
    // unreadable field both come back as no quota.
    EXPECT_EQ(parse_cpu_max("150000 100000\n"), 1.5);
    EXPECT_EQ(parse_cpu_max("50000 100000"), 0.5);
    EXPECT_EQ(parse_cpu_max("max 100000\n"), std::nullopt);
    EXPECT_EQ(parse_cpu_max(""), std::nullopt);
    EXPECT_EQ(parse_cpu_max("100000"), std::nullopt);
    EXPECT_EQ(parse_cpu_max("x 100000"), std::nullopt);

    // Here quota and period arrive as two texts. A quota of -1 means unlimited, and a zero period
    // gives no quota instead of a division by zero.
    EXPECT_EQ(parse_cfs_quota("200000\n", "100000\n"), 2.0);
    EXPECT_EQ(parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(parse_cfs_quota("100000", "0"), std::nullopt);
    EXPECT_EQ(parse_cfs_quota("", "100000"), std::nullopt);
}

}  // namespace
}  // namespace wsbridge
