#pragma once

// TLS for the tests: a certificate authority made at test time with the
// openssl tool, the server pairs it signs, and a WebSocket client that trusts
// only that authority.

#include "ws_client.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge::testing {

// A fresh authority (ECDSA P-256) in a directory of its own, removed with it.
// Throws when the openssl tool fails, which fails the test.
class TestCa {
public:
    struct Pair {
        std::string certificate;  // PEM: the server certificate, then the authority's
        std::string key;
    };

    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // A server pair for 127.0.0.1 and localhost whose common name is `name`,
    // in <dir>/<name>.pem and <dir>/<name>.key.
    Pair issue(const std::string& name) const;

    const std::string& certificate() const { return ca_certificate_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string ca_certificate_;
    std::string ca_key_;
};

// Copies `from` over `to`, as an operator renewing a certificate would.
void replace_file(const std::string& from, const std::string& to);

// A WebSocket client over TLS with a hard deadline on every operation.
class TlsWsClient {
public:
    struct Options {
        std::string trusted_ca;             // the only authority the client believes
        std::vector<std::string> alpn;      // offered protocols, in order
        std::string before_tls;             // sent in the clear first (a PROXY header)
        std::chrono::milliseconds timeout = std::chrono::seconds(20);
    };

    // Connects, runs the TLS handshake (verifying 127.0.0.1 against the
    // authority) and upgrades; nullptr, with `why` set, when a step fails.
    static std::unique_ptr<TlsWsClient> connect(std::uint16_t port, const Options& options, std::string* why = nullptr);
    ~TlsWsClient();

    std::string peer_common_name() const;
    std::string negotiated_alpn() const;
    std::string tls_version() const;
    std::uint16_t local_port() const;

    WsMessage handshake(std::string_view json);
    bool send_frame(std::uint16_t port, std::string_view payload);
    WsMessage read(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    struct Impl;

private:
    explicit TlsWsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace wsbridge::testing
