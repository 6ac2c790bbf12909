/*
 * Runs the accept loop and its services on one thread and the connections on another, while the
 * test's thread looks on. The two sides meet in the log: the sink appends each record to one
 * shared list, and tests search it from a mark, the list's length at an earlier moment. The
 * constructor sets everything up before either thread starts, then waits for the loop's
 * announcement. The cancellation signal that ends the loop is emitted only from handlers posted to
 * the listener's context. Both a drain and the destructor use it, and `loop_ended_` tells them
 * when the loop is gone.
 */
#include "support/bridge_harness.hpp"

#include "io/metrics_server.hpp"
#include "metrics/metrics.hpp"
#include "service/connection.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>

#include <spdlog/sinks/base_sink.h>

#include "support/fixture.hpp"

namespace wsbridge::testing {

namespace {

using net::ip::tcp;

logging::Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return logging::Level::trace;
        case spdlog::level::debug:
            return logging::Level::debug;
        case spdlog::level::info:
            return logging::Level::info;
        case spdlog::level::warn:
            return logging::Level::warn;
        case spdlog::level::off:
            return logging::Level::off;
        // spdlog's err and critical both land here, so a critical record is read as an error.
        default:
            return logging::Level::error;
    }
}

// Hands every record to the capture, formatted as the binary writes it.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(LogCapture& capture) : capture_(capture) {}

protected:
    // base_sink calls this with its own mutex held, so records reach the capture one at a time, in
    // the order they are kept.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
        LogLine line;
        line.level = from_spdlog(msg.level);
        // The payload is a view that lasts only for this call, so the text is copied.
        line.message.assign(msg.payload.data(), msg.payload.size());
        line.line = logging::format_line(seconds, line.level, logging::TARGET, line.message, false);
        // LogLine::line is kept without its newline; the empty check comes first because back()
        // needs a character.
        if (!line.line.empty() && line.line.back() == '\n') line.line.pop_back();
        capture_.add(std::move(line));
    }
    void flush_() override {}

private:
    // Not owned: the capture has to outlive the logger's use of this sink.
    LogCapture& capture_;
};

// Stands in when options are refused. ADD_FAILURE records the failure without leaving the
// function, so a usable Config still has to be returned.
Config plain_config() {
    auto listen = parse_socket_address("127.0.0.1:0");
    return Config{*listen, 1, Controls{}, std::nullopt};
}

// Waits up to `timeout` for `done`; whether it came.
bool wait_until(const std::atomic<bool>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The flag is read before the clock, so one that is already set succeeds even with a timeout
    // of zero.
    while (!done) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The acceptor is already listening when it is returned: its real port can be read at once, and a
// client may connect before any accept is pending.
tcp::acceptor loopback_acceptor(net::io_context& context) {
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor;
}

// Accepts one connection onto `worker` and starts its task with `config`,
// handing the handle over rather than keeping a copy.
net::awaitable<void> accept_one(tcp::acceptor acceptor, std::shared_ptr<const Config> config, net::io_context& worker) {
    tcp::endpoint peer;
    // The accept waits on the acceptor's context, but the new socket belongs to `worker`, so the
    // connection's I/O runs on the worker's thread.
    auto [ec, stream] = co_await acceptor.async_accept(worker.get_executor(), peer, use_nothrow);
    if (ec) co_return;
    // Taken before the move below: the order in which arguments are evaluated is unspecified, and
    // the stream might be gone by then.
    auto executor = stream.get_executor();
    net::co_spawn(executor, connection_task(std::move(stream), peer, std::move(config)), on_task_exit);
}

}  // namespace

// ---------------------------------------------------------------------------

LogCapture& LogCapture::instance() {
    static LogCapture* capture = [] {
        // The binary's logger as QUILLMERE_LOG=trace makes it, so that the
        // lines written only when some level admits them (the listening
        // lines) are written too; then the capture instead of stderr.
        const char* given = std::getenv(logging::FILTER_ENV);
        // Copied, because the setenv below may invalidate the pointer getenv returned.
        const std::optional<std::string> saved = given ? std::optional<std::string>(given) : std::nullopt;
        ::setenv(logging::FILTER_ENV, "trace", 1);
        logging::init_from_env();
        if (saved)
            ::setenv(logging::FILTER_ENV, saved->c_str(), 1);
        else
            ::unsetenv(logging::FILTER_ENV);
        auto* c = new LogCapture;  // lives as long as the logger may call it
        auto& logger = logging::log();
        // The list of sinks has no lock of its own, so no other thread may be logging while it is
        // changed.
        logger.sinks().clear();
        logger.sinks().push_back(std::make_shared<CaptureSink>(*c));
        logger.set_level(spdlog::level::trace);
        return c;
    }();
    return *capture;
}

// Lines are only ever appended, so a size taken now remains a valid index to read from later.
std::size_t LogCapture::size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<LogLine> LogCapture::lines(std::size_t from) const {
    std::lock_guard lock(mutex_);
    // A mark at or past the end gives an empty list; without this check the iterator below could
    // start beyond the end.
    if (from >= lines_.size()) return {};
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

std::optional<LogLine> LogCapture::wait_for(const std::function<bool(const LogLine&)>& match, std::size_t from,
                                            std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (std::size_t i = from;;) {
        for (; i < lines_.size(); ++i)
            if (match(lines_[i])) return lines_[i];
        // The predicate is checked once more at the deadline, so a line that arrives just then is
        // still tested. With a timeout of zero, the lines already there are searched all the same.
        if (!added_.wait_until(lock, deadline, [&] { return lines_.size() > i; })) return std::nullopt;
    }
}

void LogCapture::add(LogLine line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    added_.notify_all();
}

// ---------------------------------------------------------------------------

Config BridgeHarness::config(std::vector<std::string> args) {
    std::vector<std::string> words{PROGRAM_NAME, "--listen", "127.0.0.1:0"};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of `words`, so they are collected only after the last
    // insertion and `words` must stay unchanged until parsing is done.
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    auto parsed = parse_cli(static_cast<int>(argv.size()), argv.data());
    if (const auto* exit = std::get_if<CliExit>(&parsed)) {
        ADD_FAILURE() << "the options were refused: " << exit->text;
        return plain_config();
    }
    // Options that parse can still be refused here, which ends in the same fallback.
    auto config = Config::from_cli(std::get<Cli>(std::move(parsed)));
    if (!config) {
        ADD_FAILURE() << fmt::format("the options were refused: {:#}", config.error());
        return plain_config();
    }
    return std::move(*config);
}

// Taking the mark also installs the capture, before any service can log and before the harness
// starts its threads.
BridgeHarness::BridgeHarness(Config config) : config_(std::move(config)), start_mark_(LogCapture::instance().size()) {
    workers_.push_back(std::make_unique<net::io_context>(1));
    // Without the guard, run() on the worker would return at once, as no connection gives it work
    // yet.
    worker_guard_.emplace(workers_.front()->get_executor());

    // The services, in the order the runtime makes them.
    if (config_.drain_timeout) open_ = std::make_shared<OpenConnections>();
    // Made only with a drain timeout; begin_drain and open_connections take a null list to mean
    // that there is none.
    if (config_.tls) {
        auto loaded = TlsIdentity::load(*config_.tls);
        if (loaded)
            tls_ = std::move(*loaded);
        else
            ADD_FAILURE() << fmt::format("{:#}", loaded.error());
    }
    if (config_.webrtc) {
        auto opened = WebRtcEndpoint::open(listener_context_, *config_.webrtc);
        if (opened) {
            webrtc_ = std::move(*opened);
            webrtc_->start();
            metrics::enable_webrtc();
        } else {
            ADD_FAILURE() << fmt::format("{:#}", opened.error());
        }
    }
    if (config_.webtransport) {
        auto opened = WebTransportEndpoint::open(listener_context_, *config_.webtransport);
        if (opened) {
            webtransport_ = std::move(*opened);
            webtransport_->start_sessions();
            metrics::enable_webtransport();
        } else
            ADD_FAILURE() << fmt::format("{:#}", opened.error());
    }
    if (config_.metrics_listen) {
        // Earlier bridges in this process may have logged the same kind of line, so the search
        // starts at a fresh mark.
        const auto mark = log().size();
        auto started = start_metrics_server(listener_context_.get_executor(), config_.metrics_listen);
        if (!started) ADD_FAILURE() << fmt::format("{:#}", started.error());
        // "metrics on http://127.0.0.1:PORT  (...)": the port the system chose.
        auto line =
            log().wait_for([](const LogLine& l) { return l.message.starts_with("metrics on http://"); }, mark, 0ms);
        if (line) {
            const auto& text = line->message;
            const auto end = text.find("  (");
            const auto colon = text.rfind(':', end);
            metrics_port_ = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, end - colon - 1)));
        }
    }

    auto acceptor = loopback_acceptor(listener_context_);
    port_ = acceptor.local_endpoint().port();
    // Plain pointers, null for a service that is not configured or failed to start; the harness
    // keeps ownership and must outlive the loop.
    const ListenerServices services{open_.get(), tls_.get(), webrtc_.get(), webtransport_.get()};
    // The completion handler carries the cancellation slot, which is how emitting the signal
    // reaches the loop. It sets the flag however the loop ended, dropping both the exception and
    // the result.
    net::co_spawn(listener_context_, accept_loop(std::move(acceptor), config_, workers_, services),
                  net::bind_cancellation_slot(stop_accepting_.slot(),
                                              [this](std::exception_ptr, Result<void>) { loop_ended_ = true; }));

    // Started last, so that the setup above shares nothing with a running thread.
    worker_thread_ = std::thread([this] { workers_.front()->run(); });
    listener_thread_ = std::thread([this] { listener_context_.run(); });
    // As the binary's tests wait for it: the loop has announced itself, so
    // that line comes before any a test looks for.
    EXPECT_TRUE(wait_for_line("listening on ")) << "the accept loop did not announce itself";
}

BridgeHarness::~BridgeHarness() {
    // Checked before the stop below, which would itself set `loop_ended_`.
    EXPECT_TRUE(!loop_ended_ || draining_) << "the accept loop returned";
    // The loop goes first, so that nothing on the listener's context waits
    // for a worker; then the workers' connection tasks, which may still post
    // to the WebRTC port on the listener's context; then that context.
    if (!loop_ended_) {
        // Posted rather than called, since a cancellation signal must not be used from two threads
        // at once. The wait that follows matters too: stopping the context first could leave this
        // handler unrun.
        net::post(listener_context_, [this] { stop_accepting_.emit(net::cancellation_type::terminal); });
        EXPECT_TRUE(wait_until(loop_ended_, 5s)) << "the accept loop did not stop";
    }
    // stop() lets run() return without working off the remaining handlers, so the joins do not
    // wait for open connections to finish.
    listener_context_.stop();
    workers_.front()->stop();
    listener_thread_.join();
    worker_thread_.join();
    // The guard refers to the worker's context, so it has to go before clear() destroys that
    // context. Connection coroutines still suspended go with it, while the services and the
    // listener's context still exist.
    worker_guard_.reset();
    workers_.clear();
}

std::future<std::size_t> BridgeHarness::begin_drain() {
    auto drained = std::make_shared<std::promise<std::size_t>>();
    auto result = drained->get_future();
    if (!open_) {
        ADD_FAILURE() << "a drain needs --drain-timeout";
        // Fulfilled at once, so that a caller's get() returns 0 instead of throwing a broken
        // promise.
        drained->set_value(0);
        return result;
    }
    // Set before the stop is posted, so the destructor never sees the loop ended by a drain
    // without it.
    draining_ = true;
    net::post(listener_context_, [this, drained] {
        // Accepting is cancelled before the drain is spawned, in one handler on the listener's
        // thread.
        stop_accepting_.emit(net::cancellation_type::terminal);
        net::co_spawn(listener_context_, drain(*open_, *config_.drain_timeout),
                      [drained](std::exception_ptr thrown, std::size_t closed) {
                          if (thrown)
                              drained->set_exception(thrown);
                          else
                              drained->set_value(closed);
                      });
    });
    // Once the loop has ended its listener is closed.
    EXPECT_TRUE(wait_until(loop_ended_, 5s)) << "the accept loop did not stop for the drain";
    // The drain may still be running at this point; only the future tells when it is done, and
    // get() rethrows what it threw.
    return result;
}

std::size_t BridgeHarness::open_connections() const {
    // Zero also when no list is kept, whatever is connected.
    return open_ ? open_->count() : 0;
}

void BridgeHarness::note_client(std::uint16_t client_port, std::size_t mark) {
    // Overwrites the mark of an earlier client that had the same port. The map has no lock, so it
    // is for one thread at a time.
    marks_[client_port] = mark;
}

std::size_t BridgeHarness::mark_of(std::uint16_t client_port) const {
    auto it = marks_.find(client_port);
    // A port never noted reads from the first captured line, which may be older than this bridge.
    return it == marks_.end() ? 0 : it->second;
}

std::unique_ptr<WsClient> BridgeHarness::connect() {
    // Taken before connecting, because the bridge may log about the connection before connect()
    // returns.
    const auto mark = log().size();
    auto client = WsClient::connect("127.0.0.1", port_);
    if (!client) {
        ADD_FAILURE() << "cannot connect to the bridge on port " << port_;
        return nullptr;
    }
    note_client(client->local_port(), mark);
    return client;
}

std::unique_ptr<RawWsClient> BridgeHarness::connect_raw(std::uint16_t port) {
    const auto mark = log().size();
    auto client = RawWsClient::connect(port != 0 ? port : port_);
    if (!client) {
        ADD_FAILURE() << "cannot connect to the bridge";
        return nullptr;
    }
    note_client(client->local_port(), mark);
    return client;
}

std::unique_ptr<WsClient> BridgeHarness::routed_client(std::uint16_t login_port, std::uint16_t world_port) {
    auto client = connect();
    if (!client) return nullptr;
    auto reply = client->handshake(hello("127.0.0.1", login_port, world_port));
    // The reply has to match in full; anything else fails the test and drops the client.
    if (reply.data != ok_reply("127.0.0.1", login_port, world_port)) {
        ADD_FAILURE() << "handshake failed: " << reply.data << reply.error;
        return nullptr;
    }
    return client;
}

std::optional<LogLine> BridgeHarness::line_about(std::uint16_t client_port, std::string_view text,
                                                 std::chrono::milliseconds timeout) const {
    const auto prefix = fmt::format("[{}] {}", label_of(client_port), text);
    return log().wait_for([&](const LogLine& line) { return line.message.starts_with(prefix); }, mark_of(client_port),
                          timeout);
}

std::vector<LogLine> BridgeHarness::lines_with(std::uint16_t client_port, std::string_view needle) const {
    std::vector<LogLine> found;
    // Reads what is there now without waiting. lines() returns copies, so moving out of them
    // leaves the capture intact.
    for (auto& line : log().lines(mark_of(client_port)))
        if (line.message.find(needle) != std::string::npos) found.push_back(std::move(line));
    return found;
}

std::vector<LogLine> BridgeHarness::lines_with(std::string_view needle) const {
    std::vector<LogLine> found;
    for (auto& line : log().lines(start_mark_))
        if (line.message.find(needle) != std::string::npos) found.push_back(std::move(line));
    return found;
}

std::optional<LogLine> BridgeHarness::wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) const {
    return log().wait_for([&](const LogLine& line) { return line.message.find(needle) != std::string::npos; },
                          start_mark_, timeout);
}

std::string BridgeHarness::closing(std::uint16_t client_port, std::chrono::milliseconds timeout) const {
    auto line = line_about(client_port, "connection ", timeout);
    if (!line) return "<no closing line>";
    // The 3 covers the two brackets and the space: a label of five characters means eight are cut.
    // The prefix match in line_about guarantees they are there.
    auto text = line->message.substr(label_of(client_port).size() + 3);
    // The wrong level is put into the text, so a test comparing the result fails with the reason
    // in view.
    if (line->level != logging::Level::info) return "<not at info level> " + text;
    return text;
}

std::unique_ptr<UdpPeer> BridgeHarness::stranger(std::vector<std::uint16_t> avoid) {
    auto peer = std::make_unique<UdpPeer>(STRANGER_IP);
    // The port in use stays taken while the next one is chosen.
    while (std::find(avoid.begin(), avoid.end(), peer->port()) != avoid.end()) {
        auto next = std::make_unique<UdpPeer>(STRANGER_IP);
        peer = std::move(next);
    }
    return peer;
}

WatchedConnection BridgeHarness::watch_one() {
    auto acceptor = loopback_acceptor(listener_context_);
    WatchedConnection watched;
    watched.port = acceptor.local_endpoint().port();
    // A copy of its own, so that only the test and the task count as holders.
    watched.config = std::make_shared<const Config>(config_);
    // The coroutine holds its copy of the handle from this call on, so the count is already 2
    // before a client connects. The acceptor moves in as well and closes when the coroutine ends,
    // after one accept.
    net::co_spawn(listener_context_, accept_one(std::move(acceptor), watched.config, *workers_.front()), net::detached);
    return watched;
}

}  // namespace wsbridge::testing
