#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace wsbridge::testing {

namespace {

// Whether the caller's variable `name` passes into the minimal environment:
// only what an instrumented build needs to report (the sanitizers' options
// and, for symbolising their stacks, PATH). Nothing else of the caller's
// reaches the child, the log settings least of all: tests set what they need.
bool passes_through(const std::string& name) {
    return name == "PATH" || name.ends_with("SAN_OPTIONS") || name.ends_with("_SYMBOLIZER_PATH");
}

std::vector<std::string> build_env(const Process::Options& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos && passes_through(entry.substr(0, eq)))
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

Process::Process(const std::string& program, const Options& options) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category(), "pipe");

    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_storage = build_env(options);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::system_error(errno, std::system_category(), "fork");
    if (pid_ == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        close_range(3, ~0U, 0);  // nothing of the test's leaks into the child
        if (options.max_descriptors) {
            rlimit limit{static_cast<rlim_t>(*options.max_descriptors), static_cast<rlim_t>(*options.max_descriptors)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_reader_ = std::thread([this, fd = out_pipe[0]] { pump(fd, out_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { pump(fd, err_); });
}

Process::~Process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(5s);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void Process::pump(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        auto n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // Let the readers drain what the child wrote before it ended.
            if (out_reader_.joinable()) out_reader_.join();
            if (err_reader_.joinable()) err_reader_.join();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void Process::kill(int signal) {
    if (!status_) ::kill(pid_, signal);
}

std::string Process::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::vector<std::string> Process::err_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto nl = err_.find('\n'); nl != std::string::npos; nl = err_.find('\n', start)) {
        lines.push_back(err_.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::size_t Process::err_line_count() const { return err_lines().size(); }

std::optional<std::string> Process::wait_for_err_line(const std::string& needle, std::chrono::milliseconds timeout,
                                                      std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto lines = err_lines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return lines[i];
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            for (const auto& line : err_lines())
                if (line.find(needle) != std::string::npos) return line;
            return std::nullopt;
        }
    }
}

std::size_t count_occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::string bridge_binary() { return WSBRIDGE_BINARY; }

ProcSample sample_process(int pid) {
    ProcSample sample;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) sample.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++sample.descriptors;
    return sample;
}

Bridge Bridge::start(std::vector<std::string> extra_args, std::map<std::string, std::string> env,
                     std::optional<int> max_descriptors) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (!env.count("QUILLMERE_LOG")) env["QUILLMERE_LOG"] = "info";
    Bridge bridge;
    bridge.process = std::make_unique<Process>(bridge_binary(), Process::Options{args, env, {}, max_descriptors});
    auto line = bridge.process->wait_for_err_line("listening on ws", 30s);  // a sanitizer's start on a loaded machine
    if (!line) return bridge;
    std::smatch match;
    if (std::regex_search(*line, match, std::regex(R"(wss?://[^ ]*:(\d+) )")))
        bridge.port = static_cast<unsigned short>(std::stoi(match[1]));
    return bridge;
}

}  // namespace wsbridge::testing
