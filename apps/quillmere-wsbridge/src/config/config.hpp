#pragma once

#include "base/address.hpp"
#include "controls/controls.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wsbridge {

inline constexpr const char* PROGRAM_NAME = "quillmere-wsbridge";
inline constexpr const char* PROGRAM_VERSION = "0.1.0";

// The command line as typed, before validation. The options are declared in
// config/options.cpp.
struct Cli {
    std::string listen = "0.0.0.0:8080";
    std::int32_t default_world_port_offset = 1;

    // Every other option given, by name ("--allow-dest"): its values as
    // typed, in order; a flag has one empty value.
    std::map<std::string, std::vector<std::string>, std::less<>> given;
};

// What parse_cli hands back when the process should end instead of running:
// the text to print, where, and the exit status.
struct CliExit {
    std::string text;
    bool to_stderr = false;
    int status = 0;
};

// Parses the arguments (argv[0] skipped). Help and version give a CliExit with
// status 0 on stdout; every usage error one with status 2 on stderr.
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

// The PEM files the listener serves wss:// with; the certificate file may hold
// the chain.
struct TlsFiles {
    std::string certificate;
    std::string key;
};

// The UDP port every WebRTC peer connection shares, and the address its
// candidate names when the bridge is reached through NAT.
struct WebRtcOptions {
    SocketAddress listen;
    std::optional<IpAddress> public_ip;
};

// The UDP port WebTransport sessions arrive on, and the certificate QUIC shows
// browsers there: the --tls-cert pair when given, otherwise one made at start-up
// (whose hash the handshake reply then carries).
struct WebTransportOptions {
    SocketAddress listen;
    std::optional<TlsFiles> certificate;
};

// The most connection workers --workers takes.
inline constexpr std::uint32_t MAX_WORKERS = 1024;

// The longest batching delay --batch-delay takes: a worker's batch must stay
// well under a game's tick.
inline constexpr std::chrono::microseconds MAX_BATCH_DELAY{1000};

// The validated configuration, read-only once built.
struct Config {
    SocketAddress listen;
    std::int32_t default_world_port_offset = 1;
    Controls controls;
    // With it, a stop signal drains the connections for up to this long
    // instead of ending the process at once.
    std::optional<std::chrono::seconds> drain_timeout;
    // With it, this many connection workers instead of what the process's
    // CPU budget gives (config/worker_budget.hpp).
    std::optional<std::uint32_t> workers{};
    // With it, a worker that has done work waits this long before it looks
    // again, and handles what came meanwhile in one pass (io/worker_loop.hpp).
    std::optional<std::chrono::microseconds> batch_delay{};
    // With it, an HTTP server there answers /metrics, /healthz and /readyz.
    std::optional<SocketAddress> metrics_listen{};
    // With it, the listener speaks TLS only.
    std::optional<TlsFiles> tls{};
    // With it, a client may add a WebRTC data channel beside its WebSocket.
    std::optional<WebRtcOptions> webrtc{};
    // With it, a client may carry its datagrams over a WebTransport session.
    std::optional<WebTransportOptions> webtransport{};

    static Result<Config> from_cli(Cli cli);
};

}  // namespace wsbridge
