#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace wsbridge::testing {

using namespace std::chrono_literals;

// One received item, or why there was none.
struct WsMessage {
    enum class Kind { text, binary, closed, failed, timed_out };
    Kind kind = Kind::failed;
    std::string data;           // text or binary body
    std::string error;          // for failed
    std::optional<int> close_code;  // for closed: absent when the Close had no status

    bool is_text() const { return kind == Kind::text; }
    bool is_binary() const { return kind == Kind::binary; }
};

// A WebSocket client on Beast with a hard deadline on every operation, so a
// bridge that hangs fails the test instead of blocking it.
class WsClient {
public:
    // Connects over TCP and upgrades; nullptr when either step fails.
    static std::unique_ptr<WsClient> connect(const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds timeout = 20s);
    ~WsClient();

    bool send_text(std::string_view text, std::chrono::milliseconds timeout = 20s);
    bool send_binary(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout = 20s);
    bool send_frame(std::uint16_t port, std::string_view payload, std::chrono::milliseconds timeout = 20s);
    bool ping(std::chrono::milliseconds timeout = 20s);
    bool close(std::chrono::milliseconds timeout = 20s);  // sends a Close and waits for the reply

    WsMessage read(std::chrono::milliseconds timeout = 20s);

    // Sends the handshake and reads the reply.
    WsMessage handshake(std::string_view json, std::chrono::milliseconds timeout = 20s);

    // The local port, which the bridge uses in its connection label.
    std::uint16_t local_port() const;

    // Ends the TCP connection at once, with a reset.
    void reset();

    struct Impl;

private:
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A UDP socket on a loopback address, plain POSIX with receive timeouts.
// Throws when it cannot bind where asked, which fails the test.
class UdpPeer {
public:
    struct Datagram {
        std::string data;
        std::string from_ip;
        std::uint16_t from_port = 0;
    };

    explicit UdpPeer(const std::string& ip = "127.0.0.1", std::uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::optional<Datagram> receive(std::chrono::milliseconds timeout = 20s);
    bool send_to(const std::string& ip, std::uint16_t port, std::string_view data);

private:
    int fd_ = -1;
    int family_ = 0;
    std::uint16_t port_ = 0;
};

// A UDP echo server on its own thread, answering every datagram to its sender.
class UdpEcho {
public:
    explicit UdpEcho(const std::string& ip = "127.0.0.1");
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;
    std::uint16_t port() const { return peer_.port(); }

private:
    UdpPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Frames a datagram as the bridge expects: 2-byte big-endian port, then payload.
std::string frame_bytes(std::uint16_t port, std::string_view payload);

}  // namespace wsbridge::testing
