#pragma once

#include "base/error.hpp"
#include "support/quic_client.hpp"
#include "webtransport/qpack.hpp"
#include "webtransport/settings.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The browser's side of one WebTransport session (draft-02) for tests and
// the bench: HTTP/3 over the tests' QUIC client, as Chromium speaks it. Once
// the handshake is done it opens its control stream (SETTINGS), its QPACK
// encoder and decoder streams (their types only) and sends the extended
// CONNECT on the first bidirectional stream; a 2xx answer, with the server's
// SETTINGS offering H3_DATAGRAM and ENABLE_WEBTRANSPORT, opens the session.
// Datagrams carry the CONNECT stream's id / 4 as a varint, then the payload.
//
// Two ways to drive it: WebTransportClient carries no I/O (the test moves its
// packets and keeps the clock, as with QuicTestClient), WebTransportUdpClient
// runs one over a UDP socket of its own to a port on 127.0.0.1, on the real
// clock. Single-threaded, both.
namespace wsbridge::test {

struct WebTransportRequest {
    std::string authority = "127.0.0.1:4433";
    std::string path = "/";  // "/<token>" for the bridge
    std::string origin = "https://localhost";
    // The control stream's SETTINGS; Chromium's list by default (with a
    // GREASE setting). The server this client speaks to uses only QPACK's
    // static table, so the table capacity offered is never used.
    std::vector<h3::Setting> settings = chromium_settings();

    static std::vector<h3::Setting> chromium_settings();
};

enum class SessionState {
    connecting,  // QUIC handshake, or the CONNECT sent and not yet answered
    open,        // a 2xx came and the server's SETTINGS allow datagrams
    refused,     // the CONNECT got another status (status() says which)
    closed,      // the session or the connection ended after it opened
    failed,      // the server broke HTTP/3, or the connection ended before an answer (failure() says how)
};

const char* describe(SessionState state);

class WebTransportClient {
public:
    static Result<std::unique_ptr<WebTransportClient>> connect(QuicClientOptions quic, WebTransportRequest request,
                                                               QuicTime now);
    ~WebTransportClient();
    WebTransportClient(const WebTransportClient&) = delete;
    WebTransportClient& operator=(const WebTransportClient&) = delete;

    // --- packets and timers, as QuicTestClient's -----------------------------
    void receive(std::span<const std::uint8_t> datagram, QuicTime now);
    std::vector<std::vector<std::uint8_t>> write_packets(QuicTime now, std::size_t max_packets = 64);
    QuicTime expiry() const;
    void handle_expiry(QuicTime now);

    // --- the session -----------------------------------------------------------
    SessionState state() const;
    // The response's :status, once its HEADERS came.
    std::optional<int> status() const;
    const std::vector<h3::HeaderField>& response_fields() const;
    // The server's SETTINGS, once its control stream delivered them.
    const std::optional<h3::Settings>& peer_settings() const;
    // What went wrong, in words, when state() is failed.
    const std::string& failure() const;

    // Queues `payload` as one datagram of the open session; false when no
    // session is open or it is larger than datagram_room().
    bool send_datagram(std::span<const std::uint8_t> payload);
    // The session's datagrams that arrived since the last call, prefix
    // removed; datagrams naming another stream are dropped.
    std::vector<std::vector<std::uint8_t>> take_datagrams();
    // The largest payload one session datagram carries now; 0 while no
    // session is open.
    std::size_t datagram_room() const;

    // Ends the session: the CONNECT stream's FIN (the server answers with its
    // own, which closes the session here).
    void end_session();
    // Ends the connection: CONNECTION_CLOSE with this application error on
    // the next write_packets().
    void close(std::uint64_t app_error_code = 0);

    std::optional<std::int64_t> connect_stream() const;
    QuicTestClient& quic();
    const QuicTestClient& quic() const;

    struct State;

private:
    explicit WebTransportClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// One session over a UDP socket of its own (bound to 127.0.0.1, an
// ephemeral port) to a server port on 127.0.0.1, trusting the certificate
// the hash names, as a page's serverCertificateHashes does.
struct WebTransportUdpOptions {
    std::uint16_t server_port = 0;
    CertificateHash certificate_hash{};
    std::string path = "/";  // "/<token>"
    std::string origin = "https://localhost";
    std::chrono::milliseconds idle_timeout{30'000};
};

class WebTransportUdpClient {
public:
    // Binds the socket and sends the first flight.
    static Result<std::unique_ptr<WebTransportUdpClient>> start(const WebTransportUdpOptions& options);
    ~WebTransportUdpClient();
    WebTransportUdpClient(const WebTransportUdpClient&) = delete;
    WebTransportUdpClient& operator=(const WebTransportUdpClient&) = delete;

    // Drives the connection until the session opens; fails with the reason
    // when it is refused (naming the status), fails or the timeout passes.
    Result<void> open(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Reads every packet waiting, runs the timers that are due and sends what
    // is due. Never blocks.
    void pump();
    // Waits up to `timeout` for a packet or the next timer, then pump().
    void wait(std::chrono::milliseconds timeout);
    // Waits and pumps until `done` holds or the timeout passes; whether it holds.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // Queues one datagram of the session and sends it at once.
    bool send_datagram(std::span<const std::uint8_t> payload);
    std::vector<std::vector<std::uint8_t>> take_datagrams() { return client_->take_datagrams(); }

    // The session's FIN, sent at once.
    void end_session();
    // CONNECTION_CLOSE, sent at once.
    void close(std::uint64_t app_error_code = 0);

    // The socket, for a caller polling many clients; pump() when it is readable
    // or next_timer() has passed.
    int fd() const { return fd_; }
    QuicTime next_timer() const { return client_->expiry(); }
    std::uint16_t local_port() const;

    WebTransportClient& client() { return *client_; }
    const WebTransportClient& client() const { return *client_; }

private:
    WebTransportUdpClient(int fd, std::unique_ptr<WebTransportClient> client);
    void flush(QuicTime now);

    int fd_ = -1;
    std::unique_ptr<WebTransportClient> client_;
    std::vector<std::uint8_t> receive_buffer_ = std::vector<std::uint8_t>(64 * 1024);  // any UDP payload
};

}  // namespace wsbridge::test
