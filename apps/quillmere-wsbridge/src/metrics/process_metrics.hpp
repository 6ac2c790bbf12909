#pragma once

// The standard process_* metrics, read from /proc/self when scraped: CPU
// time, memory, descriptors and the start time. Only files of the process
// itself are read, so they can be read inside the packaged unit's sandbox
// (ProcSubset=pid hides /proc/stat and /proc/uptime).

#include "base/error.hpp"
#include "metrics/exposition.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace wsbridge::metrics {

// The fields of /proc/[pid]/stat the metrics use, in the kernel's units.
struct ProcStat {
    std::uint64_t user_ticks = 0;    // utime
    std::uint64_t system_ticks = 0;  // stime
    std::uint64_t start_ticks = 0;   // starttime, since boot
    std::uint64_t virtual_bytes = 0; // vsize
    std::uint64_t resident_pages = 0;  // rss
};

// Reads them from the file's one line. The command name in parentheses may
// hold spaces and parentheses itself, so the fields are counted after the
// last ')'.
Result<ProcStat> parse_proc_stat(std::string_view line);

// One reading; a figure that could not be read is left out of the scrape.
struct ProcessSample {
    std::optional<double> cpu_seconds;
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint64_t> virtual_bytes;
    std::optional<std::uint64_t> open_fds;
    std::optional<std::uint64_t> max_fds;
    std::optional<double> start_time_seconds;  // since the Unix epoch
};

ProcessSample sample_this_process();

// Writes the process_* families present in `sample`.
void render(const ProcessSample& sample, Exposition& out);

}  // namespace wsbridge::metrics
