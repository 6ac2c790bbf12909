#pragma once

// A WebSocket client written by hand on a plain POSIX TCP socket, for tests
// that must send what a well-behaved client library never would: a request
// cut short, unmasked or fragmented control frames, reserved opcodes, a frame
// header announcing more than is ever sent. Every operation has a deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wsbridge::testing {

using namespace std::chrono_literals;

namespace opcode {
constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA;
}

// One client frame, laid out as RFC 6455 section 5.2 draws it: FIN and opcode,
// then MASK and the 7-bit length (126: 16-bit length follows, 127: 64-bit),
// then the 4-byte masking key when masked, then the (masked) payload.
struct FrameSpec {
    std::uint8_t opcode = opcode::binary;
    bool fin = true;
    bool masked = true;                   // clients must mask; false breaks the rule on purpose
    std::optional<std::uint64_t> length;  // announced length; the payload's size when absent

    FrameSpec(std::uint8_t opcode_ = opcode::binary, bool fin_ = true, bool masked_ = true,
              std::optional<std::uint64_t> length_ = std::nullopt)
        : opcode(opcode_), fin(fin_), masked(masked_), length(length_) {}
};

// The header alone (with the masking key when masked), for frames whose payload
// is written separately or never in full.
std::string frame_header(const FrameSpec& spec, std::uint64_t payload_size);

// A whole frame: header, then the payload masked with the header's key.
std::string client_frame(const FrameSpec& spec, std::string_view payload);

// A frame as the server sent it (servers never mask).
struct ServerFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
};

// What a read of one frame came to. The end of the stream and the deadline
// are told apart, so a bridge that hangs cannot pass for one that closed.
struct FrameRead {
    enum class Status {
        frame,      // a whole frame arrived
        ended,      // the stream ended (end of file or reset) before a whole frame
        timed_out,  // the deadline passed first
        garbled,    // a header no server may send (a length beyond 64 MiB)
    };
    Status status = Status::timed_out;
    ServerFrame frame;  // for Status::frame

    bool is_frame() const { return status == Status::frame; }
    const ServerFrame* operator->() const { return &frame; }
};

// "frame", "ended", "timed out", "garbled": for failure messages.
std::string to_string(FrameRead::Status status);

class RawWsClient {
public:
    // Opens the TCP connection only; nullptr when it fails.
    static std::unique_ptr<RawWsClient> connect(std::uint16_t port, std::chrono::milliseconds timeout = 20s,
                                                std::optional<int> receive_buffer = std::nullopt);
    // The same from `source`, another loopback address ("127.0.0.2"), so that
    // the bridge sees another client.
    static std::unique_ptr<RawWsClient> connect_from(const std::string& source, std::uint16_t port,
                                                     std::chrono::milliseconds timeout = 20s);
    ~RawWsClient();
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // The HTTP upgrade request a browser would send for "/", with
    // `extra_headers` ("Name: value\r\n" each) added.
    static std::string upgrade_request(std::string_view extra_headers = {});

    // Sends the upgrade request and reads the response head; true on "101".
    bool upgrade(std::chrono::milliseconds timeout = 20s);

    // The same with `extra_headers`, and `before` written first in the same
    // write (a PROXY protocol header); returns the response's status line
    // ("HTTP/1.1 403 Forbidden"), or empty when none came.
    std::string upgrade_status(std::string_view extra_headers, std::chrono::milliseconds timeout = 20s,
                               std::string_view before = {});

    // Writes all of `bytes`, or fails at the deadline.
    bool write(std::string_view bytes, std::chrono::milliseconds timeout = 20s);
    bool send(const FrameSpec& spec, std::string_view payload, std::chrono::milliseconds timeout = 20s) {
        return write(client_frame(spec, payload), timeout);
    }

    // Reads one frame, or says why none came.
    FrameRead read_frame(std::chrono::milliseconds timeout = 20s);

    // Waits for the bridge to end the connection (end of stream or reset),
    // discarding whatever arrives first; false at the deadline.
    bool wait_closed(std::chrono::milliseconds timeout = 20s);

    // Ends the connection with a TCP reset (SO_LINGER 0, then close).
    void reset();
    // Closes the sending side only (a half-close); reading goes on.
    void shutdown_write();
    // Closes the socket normally (a FIN).
    void close();

    std::uint16_t local_port() const { return local_port_; }
    int fd() const { return fd_; }

private:
    explicit RawWsClient(int fd);
    static std::unique_ptr<RawWsClient> open(std::uint16_t port, std::chrono::milliseconds timeout,
                                             std::optional<int> receive_buffer, std::optional<std::string> source);
    // Fills buffer_ until it holds at least `size` bytes: Status::frame when
    // it does, else why not (ended or timed_out).
    FrameRead::Status fill(std::size_t size, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::uint16_t local_port_ = 0;
    std::string buffer_;  // bytes read but not yet consumed
};

}  // namespace wsbridge::testing
