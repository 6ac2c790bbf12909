#include "metrics/process_metrics.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wsbridge::metrics {

namespace {

// Fields counted from 1 as proc(5) numbers them; the third is the first after
// the command name.
constexpr std::size_t UTIME = 14, STIME = 15, STARTTIME = 22, VSIZE = 23, RSS = 24;
constexpr std::size_t FIRST_AFTER_NAME = 3;

std::vector<std::string_view> fields_after_name(std::string_view line) {
    std::vector<std::string_view> fields;
    auto close = line.rfind(')');
    if (close == std::string_view::npos) return fields;
    auto rest = line.substr(close + 1);
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = std::min(rest.find_first_of(" \n"), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return fields;
}

Result<std::uint64_t> number_at(const std::vector<std::string_view>& fields, std::size_t field) {
    const auto at = field - FIRST_AFTER_NAME;
    if (at >= fields.size()) return ErrorChain(fmt::format("no field {}", field));
    std::uint64_t value = 0;
    auto text = fields[at];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return ErrorChain(fmt::format("field {} is not a count: {:?}", field, text));
    return value;
}

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::uint64_t> count_open_fds() {
    std::error_code ec;
    std::uint64_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    if (ec) return std::nullopt;
    return count > 0 ? count - 1 : 0;  // less the descriptor that lists the directory
}

std::optional<std::uint64_t> descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
}

double seconds_of(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The Unix time of boot, from two clocks rather than /proc/stat's btime.
double boot_time_seconds() { return seconds_of(CLOCK_REALTIME) - seconds_of(CLOCK_BOOTTIME); }

void gauge(Exposition& out, std::string_view name, std::string_view help, std::optional<std::uint64_t> value) {
    if (!value) return;
    out.family(name, Type::gauge, help);
    out.sample(name, {}, *value);
}

}  // namespace

Result<ProcStat> parse_proc_stat(std::string_view line) {
    const auto fields = fields_after_name(line);
    ProcStat stat;
    struct Wanted {
        std::size_t field;
        std::uint64_t& into;
    };
    const Wanted wanted[] = {{UTIME, stat.user_ticks},       {STIME, stat.system_ticks},
                             {STARTTIME, stat.start_ticks},  {VSIZE, stat.virtual_bytes},
                             {RSS, stat.resident_pages}};
    for (const auto& w : wanted) {
        auto value = number_at(fields, w.field);
        if (!value) return std::move(value).error().context("read /proc/self/stat");
        w.into = *value;
    }
    return stat;
}

ProcessSample sample_this_process() {
    ProcessSample sample;
    sample.open_fds = count_open_fds();
    sample.max_fds = descriptor_limit();
    auto text = read_file("/proc/self/stat");
    if (!text) return sample;
    auto stat = parse_proc_stat(*text);
    if (!stat) return sample;
    const auto ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto page_size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    sample.cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks_per_second;
    sample.resident_bytes = stat->resident_pages * page_size;
    sample.virtual_bytes = stat->virtual_bytes;
    sample.start_time_seconds = boot_time_seconds() + static_cast<double>(stat->start_ticks) / ticks_per_second;
    return sample;
}

void render(const ProcessSample& sample, Exposition& out) {
    if (sample.cpu_seconds) {
        out.family("process_cpu_seconds_total", Type::counter, "Total user and system CPU time spent in seconds.");
        out.sample("process_cpu_seconds_total", {}, *sample.cpu_seconds);
    }
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", sample.resident_bytes);
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", sample.virtual_bytes);
    gauge(out, "process_open_fds", "Number of open file descriptors.", sample.open_fds);
    gauge(out, "process_max_fds", "Maximum number of open file descriptors.", sample.max_fds);
    if (sample.start_time_seconds) {
        out.family("process_start_time_seconds", Type::gauge, "Start time of the process since unix epoch in seconds.");
        out.sample("process_start_time_seconds", {}, *sample.start_time_seconds);
    }
}

}  // namespace wsbridge::metrics
