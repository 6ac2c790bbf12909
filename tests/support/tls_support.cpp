#include "tls_support.hpp"

#include "ws_io.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace wsbridge::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using boost::system::error_code;

namespace {

void run_openssl(const std::string& arguments) {
    auto command = fmt::format("openssl {} >/dev/null 2>&1", arguments);
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TestCa::TestCa() {
    auto pattern = (std::filesystem::temp_directory_path() / "wsbridge-ca-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    ca_certificate_ = dir_ + "/ca.pem";
    ca_key_ = dir_ + "/ca.key";
    run_openssl(fmt::format("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                            "-subj /CN=wsbridge-test-ca -keyout {} -out {}",
                            ca_key_, ca_certificate_));
}

TestCa::~TestCa() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

TestCa::Pair TestCa::issue(const std::string& name) const {
    const auto base = dir_ + "/" + name;
    const Pair pair{base + ".pem", base + ".key"};
    {
        std::ofstream extensions(base + ".ext");
        extensions << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    run_openssl(fmt::format("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN={} -keyout {} -out {}.csr",
                            name, pair.key, base));
    run_openssl(fmt::format("x509 -req -days 2 -in {0}.csr -CA {1} -CAkey {2} -CAcreateserial -extfile {0}.ext "
                            "-out {0}.leaf",
                            base, ca_certificate_, ca_key_));
    std::ofstream(pair.certificate, std::ios::binary) << read_file(base + ".leaf") << read_file(ca_certificate_);
    return pair;
}

void replace_file(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

struct TlsWsClient::Impl {
    net::io_context ioc;
    ssl::context context{ssl::context::tls_client};
    std::optional<websocket::stream<beast::ssl_stream<tcp::socket>>> ws;
    std::chrono::milliseconds timeout{5000};
    std::uint16_t local_port = 0;
    bool close_seen = false;

    tcp::socket& socket() { return beast::get_lowest_layer(*ws); }

    template <class Start>
    std::optional<error_code> run(Start start, std::chrono::milliseconds limit) {
        return run_until(ioc, *ws, std::move(start), limit);
    }

    std::string failed(std::string_view step, const std::optional<error_code>& ec) {
        return fmt::format("{}: {}", step, ec ? ec->message() : std::string("timed out"));
    }

    // Each step in turn; the first that fails says why.
    std::optional<std::string> open(std::uint16_t port, const TlsWsClient::Options& options) {
        context.set_verify_mode(ssl::verify_peer);
        context.load_verify_file(options.trusted_ca);
        ws.emplace(ioc, context);
        if (!options.alpn.empty()) {
            std::string wire;
            for (const auto& protocol : options.alpn) wire += static_cast<char>(protocol.size()) + protocol;
            SSL_set_alpn_protos(ws->next_layer().native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
        }
        ws->next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));

        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
        auto connected = run([&](auto done) { socket().async_connect(endpoint, done); }, timeout);
        if (!connected || *connected) return failed("connect", connected);
        local_port = socket().local_endpoint().port();
        if (!options.before_tls.empty()) {
            auto sent = run([&](auto done) { net::async_write(socket(), net::buffer(options.before_tls), done); },
                            timeout);
            if (!sent || *sent) return failed("send before TLS", sent);
        }
        auto secured = run([&](auto done) { ws->next_layer().async_handshake(ssl::stream_base::client, done); },
                           timeout);
        if (!secured || *secured) return failed("TLS handshake", secured);
        ws->control_callback([this](websocket::frame_type kind, std::string_view) {
            if (kind == websocket::frame_type::close) close_seen = true;
        });
        ws->auto_fragment(false);
        auto upgraded = run([&](auto done) { ws->async_handshake("127.0.0.1", "/", done); }, timeout);
        if (!upgraded || *upgraded) return failed("upgrade", upgraded);
        return std::nullopt;
    }
};

TlsWsClient::TlsWsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsWsClient::~TlsWsClient() = default;

std::unique_ptr<TlsWsClient> TlsWsClient::connect(std::uint16_t port, const Options& options, std::string* why) {
    auto impl = std::make_unique<Impl>();
    impl->timeout = options.timeout;
    if (auto failure = impl->open(port, options)) {
        if (why) *why = *failure;
        return nullptr;
    }
    return std::unique_ptr<TlsWsClient>(new TlsWsClient(std::move(impl)));
}

std::string TlsWsClient::peer_common_name() const {
    X509* certificate = SSL_get0_peer_certificate(impl_->ws->next_layer().native_handle());
    if (!certificate) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    return name;
}

std::string TlsWsClient::negotiated_alpn() const {
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(impl_->ws->next_layer().native_handle(), &data, &length);
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string TlsWsClient::tls_version() const { return SSL_get_version(impl_->ws->next_layer().native_handle()); }

std::uint16_t TlsWsClient::local_port() const { return impl_->local_port; }

WsMessage TlsWsClient::handshake(std::string_view json) {
    impl_->ws->text(true);
    auto sent = impl_->run([&](auto done) { impl_->ws->async_write(net::buffer(json), done); }, impl_->timeout);
    if (!sent || *sent) return WsMessage{WsMessage::Kind::failed, {}, "send failed", {}};
    return read(impl_->timeout);
}

bool TlsWsClient::send_frame(std::uint16_t port, std::string_view payload) {
    auto bytes = frame_bytes(port, payload);
    impl_->ws->binary(true);
    auto sent = impl_->run([&](auto done) { impl_->ws->async_write(net::buffer(bytes), done); }, impl_->timeout);
    return sent && !*sent;
}

WsMessage TlsWsClient::read(std::chrono::milliseconds timeout) {
    return read_message(impl_->ioc, *impl_->ws, impl_->close_seen, timeout);
}

}  // namespace wsbridge::testing
