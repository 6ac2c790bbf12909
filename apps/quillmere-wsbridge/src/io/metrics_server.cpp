#include "io/metrics_server.hpp"

#include "base/logger.hpp"
#include "metrics/metrics.hpp"
#include "metrics/metrics_endpoints.hpp"
#include "io/net_address.hpp"
#include "metrics/process_metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>

namespace wsbridge {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;
using boost::system::error_code;

// A scrape request is one short head. A client gets this long to send each
// request (idle time between requests included) and to take each reply;
// past it the connection is closed, so a slow client cannot hold it.
constexpr std::size_t REQUEST_HEAD_BYTES = 4096;
constexpr auto REQUEST_TIME = std::chrono::seconds(5);
// Connections served at once; more are closed as soon as they are accepted.
constexpr std::size_t SCRAPERS_AT_ONCE = 16;
constexpr auto PAUSE_AFTER_FAILED_ACCEPT = std::chrono::milliseconds(100);

// Scrapers being served, shared with each of them: at exit their frames are
// destroyed in no particular order.
struct Scrapers {
    std::size_t open = 0;
};

class ScraperPlace {
public:
    explicit ScraperPlace(std::shared_ptr<Scrapers> scrapers) : scrapers_(std::move(scrapers)) { ++scrapers_->open; }
    ~ScraperPlace() { --scrapers_->open; }
    ScraperPlace(const ScraperPlace&) = delete;
    ScraperPlace& operator=(const ScraperPlace&) = delete;

private:
    std::shared_ptr<Scrapers> scrapers_;
};

std::string scrape() {
    metrics::Exposition out;
    metrics::render(metrics::process_totals(), out);
    metrics::render(metrics::sample_this_process(), out);
    return out.text();
}

template <class Body>
void fill_head(http::response<Body>& response, const metrics::HttpAnswer& answer, bool keep_alive) {
    response.set(http::field::content_type, answer.content_type);
    if (answer.allow_header) response.set(http::field::allow, "GET, HEAD");
    response.keep_alive(keep_alive);
}

// Writes the answer; to HEAD, its head only, with the length the body would have.
net::awaitable<error_code> write_answer(beast::tcp_stream& stream, metrics::HttpAnswer answer, bool head,
                                        unsigned version, bool keep_alive) {
    const auto status = static_cast<http::status>(answer.status);
    stream.expires_after(REQUEST_TIME);
    if (head) {
        http::response<http::empty_body> response{status, version};
        fill_head(response, answer, keep_alive);
        response.content_length(answer.body.size());
        auto [ec, n] = co_await http::async_write(stream, response, use_nothrow);
        co_return ec;
    }
    http::response<http::string_body> response{status, version};
    fill_head(response, answer, keep_alive);
    response.body() = std::move(answer.body);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, response, use_nothrow);
    co_return ec;
}

// A request that does not parse (or whose head is too long) is answered with
// 400 and the connection closed; a connection that ends or stalls is closed.
bool malformed(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Serves one connection's requests in turn, while the client keeps it alive.
net::awaitable<void> serve_scraper(tcp::socket socket, std::shared_ptr<Scrapers> scrapers) {
    ScraperPlace place(std::move(scrapers));
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(REQUEST_HEAD_BYTES);
        stream.expires_after(REQUEST_TIME);
        auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
        if (read_ec) {
            if (malformed(read_ec)) {
                // Named, not a braced temporary: g++ 12 copies a temporary's
                // short string into the coroutine frame with a dangling
                // pointer.
                metrics::HttpAnswer bad_request{400, "text/plain; charset=utf-8", "bad request\n", false};
                co_await write_answer(stream, std::move(bad_request), false, 11, false);
            }
            break;
        }
        const auto& request = parser.get();
        const bool keep_alive = request.keep_alive();
        auto answer = metrics::answer(std::string_view(request.method_string().data(), request.method_string().size()),
                                      std::string_view(request.target().data(), request.target().size()),
                                      metrics::accepting(), scrape);
        auto write_ec = co_await write_answer(stream, std::move(answer), request.method() == http::verb::head,
                                              request.version(), keep_alive);
        if (write_ec || !keep_alive) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> accept_scrapers(tcp::acceptor acceptor) {
    auto scrapers = std::make_shared<Scrapers>();
    net::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors, most likely: the WebSocket listener comes first.
            pause.expires_after(PAUSE_AFTER_FAILED_ACCEPT);
            co_await pause.async_wait(use_nothrow);
            continue;
        }
        if (scrapers->open >= SCRAPERS_AT_ONCE) continue;  // the socket closes here
        net::co_spawn(acceptor.get_executor(), serve_scraper(std::move(socket), scrapers), net::detached);
    }
}

Result<tcp::acceptor> bind_metrics(const net::any_io_executor& executor, const SocketAddress& address) {
    tcp::acceptor acceptor(executor);
    const auto endpoint = to_tcp_endpoint(address);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return ErrorChain::from(ec).context(fmt::format("bind metrics {}", address));
    return acceptor;
}

}  // namespace

Result<void> start_metrics_server(const net::any_io_executor& executor, const std::optional<SocketAddress>& address) {
    if (!address) return {};
    auto acceptor = bind_metrics(executor, *address);
    if (!acceptor) return std::move(acceptor).error();
    if (logging::max_level_admits(logging::Level::info)) {
        error_code ec;
        auto local = acceptor->local_endpoint(ec);
        if (ec) return ErrorChain::from(ec).context(fmt::format("bind metrics {}", *address));
        logging::log().info("metrics on http://{}  (/metrics, /healthz, /readyz)", local);
    }
    metrics::enable();
    net::co_spawn(executor, accept_scrapers(std::move(*acceptor)), net::detached);
    return {};
}

}  // namespace wsbridge
