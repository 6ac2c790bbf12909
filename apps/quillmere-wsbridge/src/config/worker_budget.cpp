#include "config/worker_budget.hpp"

#include "base/text_syntax.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace wsbridge {

namespace {

std::optional<long long> parse_integer(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> quota_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<double>(quota) / static_cast<double>(period);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The processors this process may run on; the machine's count where the
// affinity cannot be read.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The folder of `path` and of each ancestor up to the hierarchy's root:
// a quota set on any of them applies.
std::vector<std::string> with_ancestors(const std::string& root, std::string path) {
    std::vector<std::string> folders;
    for (;;) {
        folders.push_back(root + path);
        if (path.empty() || path == "/") break;
        path = path.substr(0, path.rfind('/'));
    }
    return folders;
}

std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The smallest quota of this process's cgroups, from /proc/self/cgroup lines
// "ID:CONTROLLERS:PATH": v2 (empty controllers) reads cpu.max, v1 with the cpu
// controller reads cpu.cfs_quota_us and cpu.cfs_period_us.
std::optional<double> cgroup_quota() {
    auto membership = read_file("/proc/self/cgroup");
    if (!membership) return std::nullopt;
    std::optional<double> quota;
    for (auto line : split(*membership, '\n')) {
        auto fields = split(line, ':');
        if (fields.size() != 3) continue;
        const std::string path(fields[2]);
        if (fields[1].empty()) {
            for (auto root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                for (const auto& folder : with_ancestors(root, path))
                    if (auto text = read_file(folder + "/cpu.max")) quota = smaller(quota, parse_cpu_max(*text));
            continue;
        }
        const auto controllers = split(fields[1], ',');
        if (std::find(controllers.begin(), controllers.end(), "cpu") == controllers.end()) continue;
        for (auto root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpuacct,cpu"})
            for (const auto& folder : with_ancestors(root, path)) {
                auto quota_us = read_file(folder + "/cpu.cfs_quota_us");
                auto period_us = read_file(folder + "/cpu.cfs_period_us");
                if (quota_us && period_us) quota = smaller(quota, parse_cfs_quota(*quota_us, *period_us));
            }
    }
    return quota;
}

}  // namespace

WorkerBudget fit_workers(unsigned usable, std::optional<double> quota) {
    usable = std::max(1u, usable);
    const auto processors = fmt::format("{} processor{} the process may run on", usable, usable == 1 ? "" : "s");
    if (!quota || *quota >= usable) return {usable, processors};
    const auto allowed = std::max(1u, static_cast<unsigned>(std::ceil(*quota - 1e-9)));
    return {allowed, fmt::format("the cgroup CPU quota of {:g} processors (of {})", *quota, processors)};
}

std::optional<double> parse_cpu_max(std::string_view text) {
    auto fields = split(text, ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    auto quota = parse_integer(fields[0]);
    auto period = parse_integer(fields[1]);
    if (!quota || !period) return std::nullopt;
    return quota_of(*quota, *period);
}

std::optional<double> parse_cfs_quota(std::string_view quota_us, std::string_view period_us) {
    auto quota = parse_integer(quota_us);
    auto period = parse_integer(period_us);
    if (!quota || !period) return std::nullopt;
    return quota_of(*quota, *period);
}

WorkerBudget workers_for_this_process() {
    return fit_workers(usable_processors(), cgroup_quota());
}

}  // namespace wsbridge
