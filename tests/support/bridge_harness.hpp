#pragma once

// The bridge in the test's own process: the real accept loop on a port-0
// listener, run on a thread the harness owns, handing connections to one
// worker context on a second thread; the services the runtime lends the loop
// (the open connections for a drain, the TLS pair, the WebRTC port, the
// metrics server) made from the configuration as the runtime makes them; the
// process-wide logger's lines captured so tests can read them; and a way to
// drive a single awaitable under a hard deadline.
//
// Clients come from ws_client.hpp and raw_ws.hpp; every step they take has a
// deadline, so a bridge that hangs fails the test instead of blocking it.

#include "support/raw_ws.hpp"
#include "support/ws_client.hpp"

#include "base/logger.hpp"
#include "config/config.hpp"
#include "io/drain.hpp"
#include "io/io_types.hpp"
#include "io/tls_identity.hpp"
#include "io/webrtc/webrtc_endpoint.hpp"
#include "io/webtransport/webtransport_endpoint.hpp"
#include "service/listener.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wsbridge::testing {

using namespace std::chrono_literals;

// One record as the bridge logged it.
struct LogLine {
    logging::Level level = logging::Level::off;
    std::string message;  // what the code logged, without timestamp or target
    std::string line;     // the whole line as the binary writes it (format_line), without its newline
};

// The lines of the process-wide logger. Installing it adds a sink to that
// logger and lets every level through; it stays for the rest of the process,
// and every test reads only the lines written since a mark it took.
class LogCapture {
public:
    // Installs the sink on first use; call before any thread logs.
    static LogCapture& instance();

    // The number of lines so far: a mark to search from.
    std::size_t size() const;
    std::vector<LogLine> lines(std::size_t from = 0) const;

    // The first line from `from` on that `match` accepts, waiting up to
    // `timeout` for it.
    std::optional<LogLine> wait_for(const std::function<bool(const LogLine&)>& match, std::size_t from,
                                    std::chrono::milliseconds timeout = 20s) const;

    // Called by the sink.
    void add(LogLine line);

private:
    LogCapture() = default;
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<LogLine> lines_;
};

// A connection served by connection_task straight from an acceptor of the
// harness, not through the accept loop, so that the test holds the other end
// of the task's configuration handle: while the task has it, the count is 2.
// The task lets go of it once the handshake is read.
struct WatchedConnection {
    std::uint16_t port = 0;  // connect here, once
    std::shared_ptr<const Config> config;

    bool task_holds_config() const { return config.use_count() > 1; }
};

class BridgeHarness {
public:
    // The configuration of a bridge started with `args` on its command line
    // and a listener on 127.0.0.1:0 (the harness binds its own there); fails
    // the test when the options are refused.
    static Config config(std::vector<std::string> args = {});

    // Starts the bridge with `config`'s options and the services they call
    // for: with --drain-timeout the list of open connections (see
    // begin_drain), with --tls-cert the TLS pair, with --webrtc the WebRTC
    // port on the listener's thread, with --webtransport the WebTransport
    // port there, with --metrics-listen the metrics server there. A service that fails to start fails the test.
    explicit BridgeHarness(Config config = BridgeHarness::config());
    // Fails the test when the accept loop ended on its way (it never returns
    // once it has started, unless a drain stopped it).
    ~BridgeHarness();
    BridgeHarness(const BridgeHarness&) = delete;
    BridgeHarness& operator=(const BridgeHarness&) = delete;

    std::uint16_t port() const { return port_; }
    LogCapture& log() const { return LogCapture::instance(); }

    // The services, as the accept loop was lent them; null when not configured.
    TlsIdentity* tls() const { return tls_.get(); }
    WebRtcEndpoint* webrtc() const { return webrtc_.get(); }
    std::uint16_t webrtc_port() const { return webrtc_ ? webrtc_->local().port : 0; }
    WebTransportEndpoint* webtransport() const { return webtransport_.get(); }
    std::uint16_t metrics_port() const { return metrics_port_; }  // 0 without --metrics-listen

    // What a stop signal does with --drain-timeout: the accept loop stops and
    // the listener closes, then the drain runs on the listener's thread. The
    // future holds what the drain returns: how many connections were open.
    std::future<std::size_t> begin_drain();
    std::size_t open_connections() const;

    // Runs `work` on the listener's thread, where the WebRTC port serves, and
    // returns its value. usrsctp's state is process-wide and must be used on
    // one thread: a test's own association runs there too.
    template <class F>
    auto on_listener_thread(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto done = task.get_future();
        net::post(listener_context_, [&task] { task(); });
        return done.get();
    }

    // Clients on 127.0.0.1. Each remembers where the log stood when it
    // connected, so the lines about it are read from there on (a later client
    // may get the same port, and with it the same label).
    std::unique_ptr<WsClient> connect();
    std::unique_ptr<RawWsClient> connect_raw(std::uint16_t port = 0);  // 0: the accept loop's port
    // A Beast client whose handshake to `login` and `world` succeeded; nullptr
    // (after a test failure) otherwise.
    std::unique_ptr<WsClient> routed_client(const UdpPeer& login, const UdpPeer& world) {
        return routed_client(login.port(), world.port());
    }
    std::unique_ptr<WsClient> routed_client(std::uint16_t login_port, std::uint16_t world_port);

    // The first line since the client connected whose message starts with
    // "[label] " followed by `text`, waiting for it.
    std::optional<LogLine> line_about(std::uint16_t client_port, std::string_view text,
                                      std::chrono::milliseconds timeout = 20s) const;
    // From now on, lines about the client are read from here.
    void read_lines_from_now(std::uint16_t client_port) { note_client(client_port, log().size()); }
    // Every line since the client connected whose message contains `needle`.
    std::vector<LogLine> lines_with(std::uint16_t client_port, std::string_view needle) const;
    // Every line since the bridge started whose message contains `needle`.
    std::vector<LogLine> lines_with(std::string_view needle) const;
    // The first line since the bridge started whose message contains
    // `needle`, waiting for it.
    std::optional<LogLine> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout = 20s) const;

    // The closing line of a client's connection after "[label] ", checked to
    // be at info level: "connection closed" or "connection ended: ...";
    // "<no closing line>" when none came in time.
    std::string closing(std::uint16_t client_port, std::chrono::milliseconds timeout = 20s) const;

    // A UDP sender on another loopback address than the servers' 127.0.0.1,
    // on a system-chosen port other than each of `avoid` (so that it is off
    // an allowlist made of them, too).
    static std::unique_ptr<UdpPeer> stranger(std::vector<std::uint16_t> avoid = {});
    static constexpr const char* STRANGER_IP = "127.0.0.2";

    // A connection served directly, with its configuration handle in view.
    WatchedConnection watch_one();

private:
    void note_client(std::uint16_t client_port, std::size_t mark);
    std::size_t mark_of(std::uint16_t client_port) const;

    Config config_;
    std::size_t start_mark_ = 0;  // where the log stood when the bridge started
    WorkerPool workers_;          // declared first, destroyed last: the loop refers to it
    net::io_context listener_context_{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> worker_guard_;
    std::shared_ptr<OpenConnections> open_;
    std::unique_ptr<TlsIdentity> tls_;
    std::shared_ptr<WebRtcEndpoint> webrtc_;
    std::shared_ptr<WebTransportEndpoint> webtransport_;
    net::cancellation_signal stop_accepting_;  // touched on the listener's thread only
    std::thread listener_thread_, worker_thread_;
    std::uint16_t port_ = 0;
    std::uint16_t metrics_port_ = 0;
    std::atomic<bool> loop_ended_{false};
    std::atomic<bool> draining_{false};
    std::map<std::uint16_t, std::size_t> marks_;
};

// What became of an awaitable driven under a deadline.
template <class T>
struct DeadlineOutcome {
    std::optional<T> value;     // it finished
    std::exception_ptr thrown;  // it threw
    bool deadline_passed() const { return !value && !thrown; }
};

// Drives `op` on a context of its own, on the calling thread, until it
// finishes or `deadline` passes. At the deadline the context is destroyed and
// with it the unfinished coroutine, so a hang becomes a reported outcome.
template <class T>
DeadlineOutcome<T> run_with_deadline(net::awaitable<T> op, std::chrono::milliseconds deadline) {
    DeadlineOutcome<T> outcome;
    bool finished = false;
    {
        net::io_context context{1};
        net::co_spawn(context, std::move(op), [&](std::exception_ptr thrown, T value) {
            finished = true;
            if (thrown)
                outcome.thrown = thrown;
            else
                outcome.value.emplace(std::move(value));
        });
        context.run_for(deadline);
        if (!finished) context.stop();
    }  // an unfinished coroutine is destroyed here, with the context
    return outcome;
}

}  // namespace wsbridge::testing
