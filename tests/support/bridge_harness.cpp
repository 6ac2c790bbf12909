#include "support/bridge_harness.hpp"

#include "service/connection.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <spdlog/sinks/base_sink.h>

#include "support/fixture.hpp"

namespace wsbridge::testing {

namespace {

using net::ip::tcp;

logging::Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return logging::Level::trace;
        case spdlog::level::debug: return logging::Level::debug;
        case spdlog::level::info: return logging::Level::info;
        case spdlog::level::warn: return logging::Level::warn;
        case spdlog::level::off: return logging::Level::off;
        default: return logging::Level::error;
    }
}

// Hands every record to the capture, formatted as the binary writes it.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(LogCapture& capture) : capture_(capture) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
        LogLine line;
        line.level = from_spdlog(msg.level);
        line.message.assign(msg.payload.data(), msg.payload.size());
        line.line = logging::format_line(seconds, line.level, logging::TARGET, line.message, false);
        if (!line.line.empty() && line.line.back() == '\n') line.line.pop_back();
        capture_.add(std::move(line));
    }
    void flush_() override {}

private:
    LogCapture& capture_;
};

Config harness_config(std::int32_t offset) {
    auto listen = parse_socket_address("127.0.0.1:0");
    return Config{*listen, offset, Controls{}, std::nullopt, std::nullopt};
}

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
net::awaitable<void> accept_one(tcp::acceptor acceptor, std::shared_ptr<const Config> config,
                                net::io_context& worker) {
    tcp::endpoint peer;
    auto [ec, stream] = co_await acceptor.async_accept(worker.get_executor(), peer, use_nothrow);
    if (ec) co_return;
    auto executor = stream.get_executor();
    net::co_spawn(executor, connection_task(std::move(stream), peer, std::move(config)), on_task_exit);
}

}  // namespace

// ---------------------------------------------------------------------------

LogCapture& LogCapture::instance() {
    static LogCapture* capture = [] {
        auto* c = new LogCapture;  // lives as long as the logger may call it
        auto& logger = logging::log();
        logger.sinks().push_back(std::make_shared<CaptureSink>(*c));
        logger.set_level(spdlog::level::trace);
        return c;
    }();
    return *capture;
}

std::size_t LogCapture::size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<LogLine> LogCapture::lines(std::size_t from) const {
    std::lock_guard lock(mutex_);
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
        if (!added_.wait_until(lock, deadline, [&] { return lines_.size() > i; })) return std::nullopt;
    }
}

void LogCapture::add(LogLine line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    added_.notify_all();
}

// ---------------------------------------------------------------------------

BridgeHarness::BridgeHarness(std::int32_t default_world_port_offset) : offset_(default_world_port_offset) {
    LogCapture::instance();
    workers_.push_back(std::make_unique<net::io_context>(1));
    worker_guard_.emplace(workers_.front()->get_executor());

    auto acceptor = loopback_acceptor(listener_context_);
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(listener_context_, accept_loop(std::move(acceptor), harness_config(offset_), workers_),
                  [this](std::exception_ptr, Result<void>) { loop_ended_ = true; });

    worker_thread_ = std::thread([this] { workers_.front()->run(); });
    listener_thread_ = std::thread([this] { listener_context_.run(); });
}

BridgeHarness::~BridgeHarness() {
    listener_context_.stop();
    workers_.front()->stop();
    listener_thread_.join();
    worker_thread_.join();
    EXPECT_FALSE(loop_ended_.load()) << "the accept loop returned";
    // The contexts go now, the listener's first, and with them every
    // connection task still waiting.
}

void BridgeHarness::note_client(std::uint16_t client_port, std::size_t mark) { marks_[client_port] = mark; }

std::size_t BridgeHarness::mark_of(std::uint16_t client_port) const {
    auto it = marks_.find(client_port);
    return it == marks_.end() ? 0 : it->second;
}

std::unique_ptr<WsClient> BridgeHarness::connect() {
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

std::unique_ptr<WsClient> BridgeHarness::routed_client(const UdpPeer& login, const UdpPeer& world) {
    auto client = connect();
    if (!client) return nullptr;
    auto reply = client->handshake(hello("127.0.0.1", login.port(), world.port()));
    if (reply.data != ok_reply("127.0.0.1", login.port(), world.port())) {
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
    for (auto& line : log().lines(mark_of(client_port)))
        if (line.message.find(needle) != std::string::npos) found.push_back(std::move(line));
    return found;
}

std::string BridgeHarness::closing(std::uint16_t client_port, std::chrono::milliseconds timeout) const {
    auto line = line_about(client_port, "connection ", timeout);
    if (!line) return "<no closing line>";
    auto text = line->message.substr(label_of(client_port).size() + 3);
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
    watched.config = std::make_shared<const Config>(harness_config(offset_));
    net::co_spawn(listener_context_, accept_one(std::move(acceptor), watched.config, *workers_.front()),
                  net::detached);
    return watched;
}

}  // namespace wsbridge::testing
