// Runs the built binary as a user would: exit statuses, texts, the listening
// line and the log filter.

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace wsbridge::testing {
namespace {

Process::Options with_args(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return Process::Options{std::move(args), std::move(env), {}, std::nullopt};
}

// A TCP listener on 127.0.0.1 with a system-chosen port, closed when dropped.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    unsigned short port = 0;
    Listener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 1);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd); }
};

unsigned short free_port() { return Listener().port; }

bool tcp_connects(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

TEST(Cli, HelpAndVersionExitZeroWithoutLogging) {
    Process version(bridge_binary(), with_args({"--version"}));
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out(), "quillmere-wsbridge 0.1.0\n");
    EXPECT_EQ(version.err(), "");

    Process help(bridge_binary(), with_args({"--help"}));
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("--default-world-port-offset"), std::string::npos);
    EXPECT_EQ(help.err(), "");
}

TEST(Cli, UsageErrorsExitTwoWithTheParsersMessageAndUsage) {
    const std::vector<std::string> cases[] = {
        {"--listen", "127.0.0.1:9000", "--listen", "127.0.0.1:9001"},
        {"--default-world-port-offset", "-1"},
        {"--default-world-port-offset", "2147483648"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Process p(bridge_binary(), with_args(args));
        EXPECT_EQ(p.wait(), 2);
        EXPECT_EQ(p.out(), "");
        EXPECT_NE(p.err().find("error: "), std::string::npos) << p.err();
        EXPECT_NE(p.err().find("Usage: quillmere-wsbridge [OPTIONS]"), std::string::npos) << p.err();
    }
}

TEST(Cli, BadListenValueGivesATwoPartExitReport) {
    Process p(bridge_binary(), with_args({"--listen", "localhost:8080"}));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "Error: invalid --listen value: localhost:8080\n\nCaused by:\n    invalid socket address syntax\n");
}

TEST(Cli, PortInUseGivesTheFourLineReport) {
    Listener taken;
    auto address = "127.0.0.1:" + std::to_string(taken.port);
    Process p(bridge_binary(), with_args({"--listen", address}));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "Error: bind " + address + "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

TEST(Cli, ListeningLineNamesTheBoundPortAndASignedOffset) {
    struct Case {
        std::vector<std::string> args;
        std::string offset_text;
    };
    const Case cases[] = {
        {{}, "+1"},
        {{"--default-world-port-offset", "0"}, "+0"},
        {{"--default-world-port-offset=-3"}, "-3"},
        {{"--default-world-port-offset", "+10"}, "+10"},
    };
    const std::regex line_shape(
        R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  quillmere_wsbridge::bridge\] listening on ws://127\.0\.0\.1:(\d+)  \(per-connection routing; default world-port offset = ([-+]\d+)\)$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset_text);
        auto bridge = Bridge::start(c.args);
        ASSERT_NE(bridge.port, 0) << bridge.process->err();
        auto lines = bridge.process->err_lines();
        ASSERT_FALSE(lines.empty());
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines.front(), match, line_shape)) << lines.front();
        EXPECT_NE(match[1], "0");
        EXPECT_EQ(match[2], c.offset_text);
        EXPECT_TRUE(tcp_connects(bridge.port));
        EXPECT_TRUE(bridge.process->wait_for_err_line("] accepted; upgrading to ws", 30s));
    }
}

// The workers fit the processors the bridge may run on, unless --workers
// says otherwise; the debug line says how many and why. The affinity is
// narrowed in the test's own process, which the bridge inherits as it would
// from taskset.
TEST(Cli, WorkersFitTheAffinityUnlessGiven) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    auto narrowed = Bridge::start({}, {{"QUILLMERE_LOG", "debug"}});
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    ASSERT_NE(narrowed.port, 0) << narrowed.process->err();
    EXPECT_TRUE(narrowed.process->wait_for_err_line("1 connection worker: 1 processor the process may run on", 30s))
        << narrowed.process->err();

    auto given = Bridge::start({"--workers", "3"}, {{"QUILLMERE_LOG", "debug"}});
    ASSERT_NE(given.port, 0) << given.process->err();
    EXPECT_TRUE(given.process->wait_for_err_line("3 connection workers: --workers 3", 30s)) << given.process->err();
    EXPECT_TRUE(tcp_connects(given.port));
    EXPECT_TRUE(given.process->wait_for_err_line("] accepted; upgrading to ws", 30s));
}

// A CPU quota below the processors caps the workers, rounded up: the test
// moves itself into a cgroup of its own (the v1 CPU controller, as root) so
// the bridge starts inside it, and moves back before anything else runs.
TEST(Cli, WorkersStayWithinTheCgroupCpuQuota) {
    const std::string controller = "/sys/fs/cgroup/cpu";
    const std::string group = controller + "/quillmere-wsbridge-test-" + std::to_string(getpid());
    if (geteuid() != 0 || access((controller + "/cgroup.procs").c_str(), W_OK) != 0 || mkdir(group.c_str(), 0755) != 0)
        GTEST_SKIP() << "needs root and the cgroup v1 CPU controller at " << controller;
    auto write = [](const std::string& path, const std::string& text) {
        std::ofstream file(path);
        file << text;
        file.flush();
        return static_cast<bool>(file);
    };
    const auto own_pid = std::to_string(getpid());
    ASSERT_TRUE(write(group + "/cpu.cfs_period_us", "100000"));
    ASSERT_TRUE(write(group + "/cpu.cfs_quota_us", "50000"));  // half a processor
    ASSERT_TRUE(write(group + "/cgroup.procs", own_pid));
    auto limited = Bridge::start({}, {{"QUILLMERE_LOG", "debug"}});
    ASSERT_TRUE(write(controller + "/cgroup.procs", own_pid));
    ASSERT_NE(limited.port, 0) << limited.process->err();
    EXPECT_TRUE(limited.process->wait_for_err_line("1 connection worker: the cgroup CPU quota of 0.5 processors", 30s))
        << limited.process->err();
    limited.process.reset();  // the group can go only once empty
    rmdir(group.c_str());
}

TEST(Cli, LogFilterDecidesWhatIsWritten) {
    {  // absent: the default, info
        Process p(bridge_binary(), Process::Options{{"--listen", "127.0.0.1:0"}, {}, {"QUILLMERE_LOG"}, {}});
        EXPECT_TRUE(p.wait_for_err_line("listening on ws://127.0.0.1:"));
    }
    for (const std::string filter : {"", "warn", "off"}) {
        SCOPED_TRACE("QUILLMERE_LOG=" + filter);
        // Nothing is logged, so there is no listening line to learn a
        // system-chosen port from: the port is guessed free and handed over.
        // Another process may take it first; the bridge then exits reporting
        // it in use, and the next guess is tried.
        std::unique_ptr<Process> p;
        bool serving = false;
        for (int attempt = 0; attempt < 5 && !serving; ++attempt) {
            const auto port = free_port();
            p = std::make_unique<Process>(
                bridge_binary(), with_args({"--listen", "127.0.0.1:" + std::to_string(port)}, {{"QUILLMERE_LOG", filter}}));
            // Serving once it accepts and is still running after that; a
            // sanitizer's start on a loaded machine may take seconds.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!serving && !p->wait(0ms) && std::chrono::steady_clock::now() < deadline) {
                serving = tcp_connects(port);
                if (!serving) std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(100ms);  // room for a line that should not come
            if (p->wait(0ms)) {
                serving = false;
                if (p->err().find("Address already in use") == std::string::npos) break;
            }
        }
        ASSERT_TRUE(serving) << p->err();
        EXPECT_EQ(p->err(), "");
    }
    {  // debug lines appear when asked for
        auto bridge = Bridge::start({}, {{"QUILLMERE_LOG", "bogus=loud,quillmere_wsbridge=debug"}});
        ASSERT_NE(bridge.port, 0);
        EXPECT_EQ(bridge.process->err_lines().front(), "warning: invalid logging spec 'bogus=loud', ignoring it");
    }
}

TEST(Cli, StyleSettingForcesOrSuppressesEscapes) {
    auto always = Bridge::start({}, {{"QUILLMERE_LOG_STYLE", "always"}});
    ASSERT_NE(always.port, 0);
    EXPECT_NE(always.process->err().find("\x1b["), std::string::npos);
    auto never = Bridge::start({}, {{"QUILLMERE_LOG_STYLE", "never"}});
    ASSERT_NE(never.port, 0);
    EXPECT_EQ(never.process->err().find("\x1b["), std::string::npos);
}

TEST(Cli, RuntimeThatCannotBeBuiltExits101) {
    // Room to load the program, none for the runtime's event descriptors.
    Process p(bridge_binary(), Process::Options{{"--version"}, {}, {}, 4});
    EXPECT_EQ(p.wait(), 101);
    EXPECT_NE(p.err().find("Failed building the Runtime: Too many open files (os error 24)"), std::string::npos)
        << p.err();
}

}  // namespace
}  // namespace wsbridge::testing
