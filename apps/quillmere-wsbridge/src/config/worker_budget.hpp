#pragma once

// How many connection workers the bridge runs: one per processor the process
// may run on (its CPU affinity), and no more than its cgroup's CPU quota
// allows, rounded up, at least one; or as many as --workers says.

#include <optional>
#include <string>
#include <string_view>

namespace wsbridge {

struct WorkerBudget {
    unsigned workers = 1;
    std::string why;  // for the start-up's debug line
};

// The rule: `usable` processors, capped by a quota of `quota` processors.
WorkerBudget fit_workers(unsigned usable, std::optional<double> quota);

// A cgroup v2 cpu.max ("150000 100000"; "max 100000" is no quota), in processors.
std::optional<double> parse_cpu_max(std::string_view text);

// A cgroup v1 quota from cpu.cfs_quota_us and cpu.cfs_period_us (-1: none), in processors.
std::optional<double> parse_cfs_quota(std::string_view quota_us, std::string_view period_us);

// The rule applied to this process: its affinity, and the smallest quota of its
// cgroups (v2 and v1) and their ancestors, read from /proc and /sys/fs/cgroup.
WorkerBudget workers_for_this_process();

}  // namespace wsbridge
