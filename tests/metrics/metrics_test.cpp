// The metrics' pure side: the text format, the per-thread counters summed
// into one scrape, the process's figures and what the metrics server answers.

#include "metrics/exposition.hpp"
#include "metrics/metrics.hpp"
#include "metrics/metrics_endpoints.hpp"
#include "metrics/process_metrics.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace wsbridge::metrics {
namespace {

using namespace std::chrono_literals;

// Covers one scrape's layout: a family's help and type lines come once, followed by its samples in
// the order they were added. Labels keep the order given too, so the comparison can be made on the
// whole text.
TEST(Exposition, WritesFamiliesWithTheirHelpTypeAndSamples) {
    Exposition out;
    out.family("jobs_total", Type::counter, "Jobs done.");
    out.sample("jobs_total", {}, std::uint64_t{18446744073709551615u});
    // The largest unsigned 64-bit value must come out digit for digit. A double holds only 53 bits
    // of precision, so an integer sample that went through one would be rounded.
    out.family("queue_depth", Type::gauge, "Jobs waiting.");
    out.sample("queue_depth", {{"queue", "high"}, {"shard", "2"}}, std::int64_t{-3});
    out.sample("queue_depth", {{"queue", "low"}, {"shard", "2"}}, std::int64_t{0});
    out.family("load", Type::gauge, "Load.");
    out.sample("load", {}, 0.25);
    EXPECT_EQ(out.text(),
              "# HELP jobs_total Jobs done.\n"
              "# TYPE jobs_total counter\n"
              "jobs_total 18446744073709551615\n"
              "# HELP queue_depth Jobs waiting.\n"
              "# TYPE queue_depth gauge\n"
              "queue_depth{queue=\"high\",shard=\"2\"} -3\n"
              "queue_depth{queue=\"low\",shard=\"2\"} 0\n"
              "# HELP load Load.\n"
              "# TYPE load gauge\n"
              "load 0.25\n");
}

// The two escapers differ in one character. Both escape the backslash and the line feed, but only
// a label value stands between quotes, so only there is the double quote escaped.
TEST(Exposition, EscapesLabelValuesAndHelp) {
    struct Case {
        std::string_view raw, label_value, help;
    };
    // The fifth row has all three special characters in a row: backslash, quote, line feed. As a
    // label value these three characters become six, as help five, because the quote stays bare.
    // The last row shows that bytes outside ASCII pass through unchanged.
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {R"(a "quoted" word)", R"(a \"quoted\" word)", R"(a "quoted" word)"},
        {R"(C:\path)", R"(C:\\path)", R"(C:\\path)"},
        {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
        {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
        {"ünïcödé", "ünïcödé", "ünïcödé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(escape_label_value(c.raw), c.label_value);
        EXPECT_EQ(escape_help(c.raw), c.help);
    }
    // The same rules again, now through the calls that write a family. The help ends in a line
    // feed, which has to appear as a backslash and an n before the real line end. Written raw, it
    // would break the line-based format.
    Exposition out;
    out.family("m", Type::gauge, "say \"hi\"\\bye\n");
    out.sample("m", {{"path", "C:\\dir \"x\"\n"}}, std::uint64_t{1});
    EXPECT_EQ(out.text(),
              "# HELP m say \"hi\"\\\\bye\\n\n"
              "# TYPE m gauge\n"
              "m{path=\"C:\\\\dir \\\"x\\\"\\n\"} 1\n");
}

TEST(Exposition, SpellsFloatsAsTheFormatReadsThem) {
    struct Case {
        double value;
        std::string_view text;
    };
    // A whole number loses its decimal point, a very small or large one takes an exponent, and the
    // special values are spelled +Inf, -Inf and NaN. Comparing text rather than numbers matters
    // for the last, since NaN is not equal to itself.
    const Case cases[] = {
        {0.0, "0"},       {1.0, "1"},     {2.5, "2.5"},   {0.0005, "0.0005"},
        {1e-05, "1e-05"}, {1e21, "1e+21"}, {-0.5, "-0.5"}, {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"}, {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_float(c.value), c.text);
    }
}

TEST(Exposition, HistogramBucketsAreCumulativeAndEndWithInfSumAndCount) {
    const double bounds[] = {0.1, 1, 2.5};
    // The counts are per bucket, one more than there are bounds, and the writer adds them up: 2,
    // then 2+0=2, 2+1=3 and 3+3=6. The +Inf line and the count line therefore agree at 6. The sum
    // can't be derived from buckets, so it is passed in separately.
    const std::uint64_t counts[] = {2, 0, 1, 3};  // the last: above every bound
    Exposition out;
    out.histogram("wait_seconds", "Waits.", bounds, counts, 12.75);
    EXPECT_EQ(out.text(),
              "# HELP wait_seconds Waits.\n"
              "# TYPE wait_seconds histogram\n"
              "wait_seconds_bucket{le=\"0.1\"} 2\n"
              "wait_seconds_bucket{le=\"1\"} 2\n"
              "wait_seconds_bucket{le=\"2.5\"} 3\n"
              "wait_seconds_bucket{le=\"+Inf\"} 6\n"
              "wait_seconds_sum 12.75\n"
              "wait_seconds_count 6\n");
}

// Every family of the bridge, with a known history in one shard.
TEST(Render, WritesEveryFamilyWithEveryLabelValue) {
    Registry registry;
    auto& shard = registry.add_shard();
    for (int i = 0; i < 3; ++i) shard.accepted();
    shard.accept_failed();
    // Three opened less the two ended below leaves the open gauge at 1, while the accepted counter
    // is kept on its own and stays at 3.
    for (int i = 0; i < 3; ++i) shard.connection_opened();
    shard.connection_ended(ConnectionOutcome::closed);
    shard.connection_ended(ConnectionOutcome::ended);
    // A refusal adds to its own result only. The duration histogram stays at the two successes
    // that follow, though the handshake results add up to three.
    shard.handshake(HandshakeResult::world_port_range);
    // A success counts under the result ok and in the histogram. 2ms lies above 0.001 and within
    // 0.0025, 3s lies above 2.5 and within 5, so the cumulative lines step to 1 at 0.0025 and to 2
    // at 5. The sum is 3.002 seconds.
    shard.handshake_succeeded(2ms);
    shard.handshake_succeeded(3s);
    // One call is one datagram and its payload size: 100 and 28 make two datagrams and 128 bytes
    // towards the server.
    shard.relayed(Direction::to_server, 100);
    shard.relayed(Direction::to_server, 28);
    shard.relayed(Direction::to_client, 1200);
    shard.dropped(DropReason::source_port);
    Exposition out;
    render(registry.totals(), out);
    // Label values that never occurred are expected with a 0, so each series is there from the
    // first scrape. The comparison is exact: a new label value, a reworded help text or a changed
    // order has to be carried over here.
    EXPECT_EQ(out.text(), R"(# HELP quillmere_wsbridge_connections_accepted_total WebSocket connections accepted.
# TYPE quillmere_wsbridge_connections_accepted_total counter
quillmere_wsbridge_connections_accepted_total 3
# HELP quillmere_wsbridge_connections_open WebSocket connections open, from accept to their closing line.
# TYPE quillmere_wsbridge_connections_open gauge
quillmere_wsbridge_connections_open 1
# HELP quillmere_wsbridge_connections_ended_total Connections ended, by closing line: closed (the client closed) or ended (any other end).
# TYPE quillmere_wsbridge_connections_ended_total counter
quillmere_wsbridge_connections_ended_total{outcome="closed"} 1
quillmere_wsbridge_connections_ended_total{outcome="ended"} 1
# HELP quillmere_wsbridge_handshakes_total Handshakes by result: ok, or the class of the refusal.
# TYPE quillmere_wsbridge_handshakes_total counter
quillmere_wsbridge_handshakes_total{result="ok"} 2
quillmere_wsbridge_handshakes_total{result="version"} 0
quillmere_wsbridge_handshakes_total{result="host"} 0
quillmere_wsbridge_handshakes_total{result="ports"} 0
quillmere_wsbridge_handshakes_total{result="world_port_range"} 1
quillmere_wsbridge_handshakes_total{result="json"} 0
quillmere_wsbridge_handshakes_total{result="lookup"} 0
quillmere_wsbridge_handshakes_total{result="destination_policy"} 0
quillmere_wsbridge_handshakes_total{result="origin"} 0
quillmere_wsbridge_handshakes_total{result="caps"} 0
quillmere_wsbridge_handshakes_total{result="timeout"} 0
quillmere_wsbridge_handshakes_total{result="closed_early"} 0
# HELP quillmere_wsbridge_datagrams_total Datagrams relayed, by direction.
# TYPE quillmere_wsbridge_datagrams_total counter
quillmere_wsbridge_datagrams_total{direction="to_server"} 2
quillmere_wsbridge_datagrams_total{direction="to_client"} 1
# HELP quillmere_wsbridge_payload_bytes_total Datagram payload bytes relayed, by direction.
# TYPE quillmere_wsbridge_payload_bytes_total counter
quillmere_wsbridge_payload_bytes_total{direction="to_server"} 128
quillmere_wsbridge_payload_bytes_total{direction="to_client"} 1200
# HELP quillmere_wsbridge_datagrams_dropped_total Datagrams dropped, by reason: from an unexpected address or port, or over the client's rate.
# TYPE quillmere_wsbridge_datagrams_dropped_total counter
quillmere_wsbridge_datagrams_dropped_total{reason="source_address"} 0
quillmere_wsbridge_datagrams_dropped_total{reason="source_port"} 1
quillmere_wsbridge_datagrams_dropped_total{reason="rate"} 0
# HELP quillmere_wsbridge_accept_failures_total Failed accepts on the WebSocket listener.
# TYPE quillmere_wsbridge_accept_failures_total counter
quillmere_wsbridge_accept_failures_total 1
# HELP quillmere_wsbridge_tls_handshake_failures_total Failed TLS handshakes with clients.
# TYPE quillmere_wsbridge_tls_handshake_failures_total counter
quillmere_wsbridge_tls_handshake_failures_total 0
# HELP quillmere_wsbridge_handshake_duration_seconds Time from accept to the reply of a successful handshake, in seconds.
# TYPE quillmere_wsbridge_handshake_duration_seconds histogram
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.0005"} 0
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.001"} 0
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.0025"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.005"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.01"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.025"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.05"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.1"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.25"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="0.5"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="1"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="2.5"} 1
quillmere_wsbridge_handshake_duration_seconds_bucket{le="5"} 2
quillmere_wsbridge_handshake_duration_seconds_bucket{le="10"} 2
quillmere_wsbridge_handshake_duration_seconds_bucket{le="+Inf"} 2
quillmere_wsbridge_handshake_duration_seconds_sum 3.002
quillmere_wsbridge_handshake_duration_seconds_count 2
)");
}

TEST(Shard, AHandshakeAtABoundCountsInThatBucketAndALongOneAboveThemAll) {
    struct Case {
        std::chrono::nanoseconds duration;
        std::size_t bucket;  // index into HANDSHAKE_SECONDS_BOUNDS; its size: above every bound
    };
    // A bound belongs to its own bucket, as the label le (less or equal) demands: 500us falls in
    // bucket 0 and 501us in bucket 1. The last bound is 10s at index 13, and a single nanosecond
    // more goes to index 14, so the comparison must not round.
    const Case cases[] = {
        {0ns, 0}, {500us, 0}, {501us, 1}, {1ms, 1}, {10s, 13}, {10s + 1ns, 14}, {1h, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration.count());
        // A fresh registry for each case, so that exactly one bucket holds a 1 and the total time
        // is that of this one handshake.
        Registry registry;
        registry.add_shard().handshake_succeeded(c.duration);
        auto totals = registry.totals();
        // Totals hold each bucket's own count. They become cumulative only when the histogram is
        // written, so the other buckets must be 0 here, those above the hit included.
        for (std::size_t i = 0; i < totals.handshake_buckets.size(); ++i)
            EXPECT_EQ(totals.handshake_buckets[i], i == c.bucket ? 1u : 0u) << "bucket " << i;
        EXPECT_EQ(totals.handshake_nanoseconds, static_cast<std::uint64_t>(c.duration.count()));
        EXPECT_EQ(totals.handshakes[0], 1u);
    }
}

// Each thread writes its own shard while the main thread scrapes: every
// scrape sees each count at or above the last, and the last sees them all.
TEST(Registry, SumsTheShardsOfThreadsThatCountWhileItIsScraped) {
    constexpr int THREADS = 4;
    constexpr std::uint64_t DATAGRAMS = 20000;
    Registry registry;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&registry] {
            // The threads add their shards while others add theirs and the main thread sums. The
            // reference is kept for the whole loop, so a shard must stay where it is when the
            // registry grows.
            auto& shard = registry.add_shard();
            shard.connection_opened();
            for (std::uint64_t i = 0; i < DATAGRAMS; ++i) {
                shard.relayed(Direction::to_client, 3);
                // True for i = 0, 100, up to 19900: 200 drops in each thread, 800 over the four.
                if (i % 100 == 0) shard.dropped(DropReason::rate);
            }
            shard.connection_ended(ConnectionOutcome::closed);
        });
    std::uint64_t last = 0;
    // Nothing lines the scrapes up with the threads. Some may come before the first count or after
    // the last, so the checks inside the loop are ones that hold at any moment.
    for (int scrape = 0; scrape < 200; ++scrape) {
        auto totals = registry.totals();
        // Index 1 is the direction to the client. The check is an EXPECT, which lets the test run
        // on to the joins; an ASSERT would return with threads still joinable, and destroying
        // those ends the program.
        EXPECT_GE(totals.datagrams[1], last);
        // Each thread opens its connection before ending it. A sum that saw the end but missed the
        // open would show -1.
        EXPECT_GE(totals.connections_open, 0);
        last = totals.datagrams[1];
    }
    // Exact totals can be asked for only once the writers are done: 80000 datagrams and 240000
    // bytes.
    for (auto& t : threads) t.join();
    auto totals = registry.totals();
    EXPECT_EQ(totals.datagrams[1], THREADS * DATAGRAMS);
    EXPECT_EQ(totals.payload_bytes[1], THREADS * DATAGRAMS * 3);
    EXPECT_EQ(totals.datagrams[0], 0u);
    EXPECT_EQ(totals.dropped[2], THREADS * DATAGRAMS / 100);
    EXPECT_EQ(totals.connections_ended[0], static_cast<std::uint64_t>(THREADS));
    EXPECT_EQ(totals.connections_open, 0);
}

TEST(Registry, KeepsTheCountsOfAThreadThatEnded) {
    Registry registry;
    // Joined at once, so the two threads run one after the other. The first one's count must
    // outlast its thread, and the second one's shard must add to it, not replace it: 1+1=2.
    std::thread([&registry] { registry.add_shard().accepted(); }).join();
    std::thread([&registry] { registry.add_shard().accepted(); }).join();
    EXPECT_EQ(registry.totals().connections_accepted, 2u);
}

// ---------------------------------------------------------------------------
// The process's figures

TEST(ProcStat, ReadsTheFieldsAfterACommandNameWithSpacesAndParentheses) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice threads itrealvalue
    // starttime vsize rss ...
    const std::string line =
        "4242 (a) (b c)) S 1 4242 4242 0 -1 4194560 900 0 0 0 "
        "250 75 0 0 20 0 3 0 "
        "123456 98765432 2048 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";
    // The name here is "a) (b c)", so fields can be counted only from the last closing
    // parenthesis; splitting the line at spaces, or stopping at the first parenthesis, would shift
    // them. The state after it is field 3, which makes 250 field 14 and 123456 field 22. The -1 in
    // field 8 does no harm, as it isn't among the fields read.
    auto stat = parse_proc_stat(line);
    // Stops the test here on failure, since the lines below dereference the result. The message is
    // built only in that case, so the error is not asked for on success.
    ASSERT_TRUE(stat) << fmt::format("{:#}", stat.error());
    EXPECT_EQ(stat->user_ticks, 250u);
    EXPECT_EQ(stat->system_ticks, 75u);
    EXPECT_EQ(stat->start_ticks, 123456u);
    EXPECT_EQ(stat->virtual_bytes, 98765432u);
    EXPECT_EQ(stat->resident_pages, 2048u);
}

TEST(ProcStat, NamesTheFieldItCouldNotRead) {
    struct Case {
        std::string line, error;
    };
    // The error names the first field that fails. An empty line already lacks field 14; the second
    // line ends with 10 as field 14, so 15 is missing; in the third, -10 is present but negative,
    // which a count can't be.
    const Case cases[] = {
        {"", "read /proc/self/stat: no field 14"},
        {"1 (x) S 1 1 1 0 -1 0 0 0 0 0 10", "read /proc/self/stat: no field 15"},
        {"1 (x) S 1 1 1 0 -1 0 0 0 0 0 -10 5 0 0 20 0 1 0 7 8 9",
         "read /proc/self/stat: field 14 is not a count: \"-10\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto stat = parse_proc_stat(c.line);
        ASSERT_FALSE(stat);
        EXPECT_EQ(fmt::format("{:#}", stat.error()), c.error);
    }
}

TEST(ProcessSample, RendersWhatItHasAndLeavesOutWhatItLacks) {
    // Virtual size and the descriptor limit are left unset. They must vanish together with their
    // help and type lines, because a 0 would read as a measured value.
    ProcessSample sample;
    sample.cpu_seconds = 1.5;
    sample.resident_bytes = 4096;
    sample.open_fds = 7;
    // Ten digits and a fraction must survive: no exponent and no rounding to whole seconds.
    sample.start_time_seconds = 1700000000.25;
    Exposition out;
    render(sample, out);
    EXPECT_EQ(out.text(),
              "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
              "# TYPE process_cpu_seconds_total counter\n"
              "process_cpu_seconds_total 1.5\n"
              "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
              "# TYPE process_resident_memory_bytes gauge\n"
              "process_resident_memory_bytes 4096\n"
              "# HELP process_open_fds Number of open file descriptors.\n"
              "# TYPE process_open_fds gauge\n"
              "process_open_fds 7\n"
              "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
              "# TYPE process_start_time_seconds gauge\n"
              "process_start_time_seconds 1700000000.25\n");
}

TEST(ProcessSample, ReadsThisProcess) {
    auto sample = sample_this_process();
    // Tests that each figure is present, not that it is nonzero, so 0.0 seconds of CPU time
    // passes. It has to come before the dereferences below.
    ASSERT_TRUE(sample.cpu_seconds && sample.resident_bytes && sample.virtual_bytes && sample.open_fds &&
                sample.max_fds && sample.start_time_seconds);
    EXPECT_GE(*sample.cpu_seconds, 0.0);
    // More than 1 MiB. A figure left in pages would fall far short: 8 MiB is only 2048 pages of 4
    // KiB.
    EXPECT_GT(*sample.resident_bytes, 1u << 20);
    EXPECT_GT(*sample.virtual_bytes, *sample.resident_bytes);
    EXPECT_GE(*sample.open_fds, 3u);  // standard input, output and error at least
    EXPECT_LE(*sample.open_fds, *sample.max_fds);
    // Started before now, and not long ago (a clock tick of rounding allowed).
    const auto now = static_cast<double>(std::time(nullptr));
    // The clock is read in whole seconds, while the start time has a fraction. A process started
    // at 100.75 and checked at 100.9 compares with 100, hence the extra second.
    EXPECT_LE(*sample.start_time_seconds, now + 1);
    // Ten minutes back is the limit, so this test has to be reached within that time of the
    // process starting.
    EXPECT_GT(*sample.start_time_seconds, now - 600);
}

// ---------------------------------------------------------------------------
// What the server answers

TEST(Endpoints, AnswerByPathThenMethod) {
    struct Case {
        std::string_view method, target;
        bool accepting;
        unsigned status;
        std::string_view content_type, body;
        // Set only in the rows that expect 405, the one status here that calls for the Allow
        // header.
        bool allow = false;
    };
    constexpr std::string_view text = "text/plain; charset=utf-8";
    constexpr std::string_view exposition = "text/plain; version=0.0.4; charset=utf-8";
    // The path is judged first, so a POST to an unknown path is 404, not 405. The query is
    // ignored, but case and a trailing slash count, and so does the case of the method. Only
    // /readyz depends on accepting; /healthz stays 200 while draining. HEAD gets the same body as
    // GET from this function, so leaving it out is up to the caller.
    const Case cases[] = {
        {"GET", "/metrics", true, 200, exposition, "scraped"},
        {"HEAD", "/metrics", true, 200, exposition, "scraped"},
        {"GET", "/metrics?name[]=x", true, 200, exposition, "scraped"},
        {"GET", "/healthz", true, 200, text, "ok"},
        {"GET", "/healthz", false, 200, text, "ok"},
        {"GET", "/readyz", true, 200, text, "ready"},
        {"HEAD", "/readyz", false, 503, text, "draining"},
        {"GET", "/readyz", false, 503, text, "draining"},
        {"POST", "/metrics", true, 405, text, "method not allowed\n", true},
        {"DELETE", "/readyz", true, 405, text, "method not allowed\n", true},
        {"get", "/healthz", true, 405, text, "method not allowed\n", true},
        {"GET", "/", true, 404, text, "not found\n"},
        {"GET", "/metrics/", true, 404, text, "not found\n"},
        {"GET", "/METRICS", true, 404, text, "not found\n"},
        {"POST", "/elsewhere", true, 404, text, "not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} accepting={}", c.method, c.target, c.accepting));
        int scrapes = 0;
        // The scrape is handed over as a callback, so that its cost arises only when the answer
        // needs it. The counter shows how often it ran.
        auto got = answer(c.method, c.target, c.accepting, [&] {
            ++scrapes;
            return std::string("scraped");
        });
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.content_type, c.content_type);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.allow_header, c.allow);
        // Exactly one scrape for GET and HEAD on /metrics, and none for the refused POST there.
        EXPECT_EQ(scrapes, c.body == "scraped" ? 1 : 0) << "a scrape for anything but /metrics";
    }
}

}  // namespace
}  // namespace wsbridge::metrics
