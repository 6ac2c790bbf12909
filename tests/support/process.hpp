#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wsbridge::testing {

using namespace std::chrono_literals;

// A child process with its stdout and stderr captured, killed when dropped.
class Process {
public:
    struct Options {
        std::vector<std::string> args;
        // added to a minimal environment: PATH and the sanitizers' settings
        std::map<std::string, std::string> env;
        std::vector<std::string> unset_env;      // taken out of it
        std::optional<int> max_descriptors;      // RLIMIT_NOFILE for the child
    };

    Process(const std::string& program, const Options& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Exit status, or 128 + signal; nullopt if still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = 30s);
    void kill(int signal);
    int pid() const { return pid_; }

    std::string out() const;
    std::string err() const;

    // The first stderr line containing `needle` (searching from line `from`),
    // waiting up to `timeout` for it to appear.
    std::optional<std::string> wait_for_err_line(const std::string& needle, std::chrono::milliseconds timeout = 30s,
                                                 std::size_t from = 0);
    std::size_t err_line_count() const;
    std::vector<std::string> err_lines() const;

private:
    void pump(int fd, std::string& into);

    int pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

// How often `needle` occurs in `text` (log lines, mostly).
std::size_t count_occurrences(const std::string& text, const std::string& needle);

// What /proc says about a process: resident memory and open descriptors
// (0 for what cannot be read).
struct ProcSample {
    long rss_kib = 0;
    std::size_t descriptors = 0;
};
ProcSample sample_process(int pid);

// The bridge binary built next to the tests.
std::string bridge_binary();

// Starts the bridge on 127.0.0.1 with a system-chosen port, waits for its
// listening line and returns the port (0 when it never listened).
struct Bridge {
    std::unique_ptr<Process> process;
    unsigned short port = 0;

    static Bridge start(std::vector<std::string> extra_args = {}, std::map<std::string, std::string> env = {},
                        std::optional<int> max_descriptors = std::nullopt);
};

}  // namespace wsbridge::testing
