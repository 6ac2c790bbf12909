#include "raw_ws.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wsbridge::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t MASKING_KEY[4] = {0x37, 0xfa, 0x21, 0x3d};

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false at the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::string frame_header(const FrameSpec& spec, std::uint64_t payload_size) {
    const std::uint64_t length = spec.length.value_or(payload_size);
    std::string out;
    out.push_back(static_cast<char>((spec.fin ? 0x80 : 0x00) | (spec.opcode & 0x0f)));
    const std::uint8_t mask_bit = spec.masked ? 0x80 : 0x00;
    if (length < 126) {
        out.push_back(static_cast<char>(mask_bit | length));
    } else if (length <= 0xffff) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xff));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    if (spec.masked) out.append(reinterpret_cast<const char*>(MASKING_KEY), sizeof MASKING_KEY);
    return out;
}

std::string client_frame(const FrameSpec& spec, std::string_view payload) {
    std::string out = frame_header(spec, payload.size());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(payload[i]);
        out.push_back(static_cast<char>(spec.masked ? byte ^ MASKING_KEY[i % 4] : byte));
    }
    return out;
}

RawWsClient::RawWsClient(int fd) : fd_(fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0) local_port_ = ntohs(local.sin_port);
}

RawWsClient::~RawWsClient() { close(); }

std::unique_ptr<RawWsClient> RawWsClient::connect(std::uint16_t port, std::chrono::milliseconds timeout,
                                                  std::optional<int> receive_buffer) {
    return open(port, timeout, receive_buffer, std::nullopt);
}

std::unique_ptr<RawWsClient> RawWsClient::connect_from(const std::string& source, std::uint16_t port,
                                                       std::chrono::milliseconds timeout) {
    return open(port, timeout, std::nullopt, source);
}

std::unique_ptr<RawWsClient> RawWsClient::open(std::uint16_t port, std::chrono::milliseconds timeout,
                                               std::optional<int> receive_buffer, std::optional<std::string> source) {
    const auto deadline = Clock::now() + timeout;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source->c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return nullptr;
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        if (error != EINPROGRESS || !wait_ready(fd, POLLOUT, deadline)) {
            ::close(fd);
            return nullptr;
        }
        socklen_t len = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            ::close(fd);
            return nullptr;
        }
    }
    return std::unique_ptr<RawWsClient>(new RawWsClient(fd));
}

std::string RawWsClient::upgrade_request(std::string_view extra_headers) {
    return fmt::format("GET / HTTP/1.1\r\n"
                       "Host: 127.0.0.1\r\n"
                       "Upgrade: websocket\r\n"
                       "Connection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n"
                       "{}"
                       "\r\n",
                       extra_headers);
}

bool RawWsClient::upgrade(std::chrono::milliseconds timeout) {
    return upgrade_status({}, timeout).starts_with("HTTP/1.1 101");
}

std::string RawWsClient::upgrade_status(std::string_view extra_headers, std::chrono::milliseconds timeout,
                                        std::string_view before) {
    const auto deadline = Clock::now() + timeout;
    if (!write(std::string(before) + upgrade_request(extra_headers), timeout)) return {};
    // The response head ends with an empty line; nothing follows it until the
    // client speaks, so whatever is read beyond it stays in buffer_.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (fill(buffer_.size() + 1, deadline) != FrameRead::Status::frame) return {};
    auto status_line = buffer_.substr(0, buffer_.find("\r\n"));
    buffer_.erase(0, end + 4);
    return status_line;
}

bool RawWsClient::write(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd_, POLLOUT, deadline)) return false;
            continue;
        }
        return false;
    }
    return true;
}

FrameRead::Status RawWsClient::fill(std::size_t size, Clock::time_point deadline) {
    char chunk[16384];
    while (buffer_.size() < size) {
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return FrameRead::Status::ended;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return FrameRead::Status::ended;  // a reset ends it too
        if (!wait_ready(fd_, POLLIN, deadline)) return FrameRead::Status::timed_out;
    }
    return FrameRead::Status::frame;
}

std::string to_string(FrameRead::Status status) {
    switch (status) {
        case FrameRead::Status::frame: return "frame";
        case FrameRead::Status::ended: return "ended";
        case FrameRead::Status::timed_out: return "timed out";
        case FrameRead::Status::garbled: return "garbled";
    }
    return "?";
}

FrameRead RawWsClient::read_frame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    FrameRead read;
    if ((read.status = fill(2, deadline)) != FrameRead::Status::frame) return read;
    const auto b0 = static_cast<std::uint8_t>(buffer_[0]), b1 = static_cast<std::uint8_t>(buffer_[1]);
    read.frame.fin = (b0 & 0x80) != 0;
    read.frame.opcode = b0 & 0x0f;
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126 || length == 127) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if ((read.status = fill(2 + extra, deadline)) != FrameRead::Status::frame) return read;
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<std::uint8_t>(buffer_[2 + i]);
        header += extra;
    }
    if (b1 & 0x80) header += 4;  // a masked server frame would be a bridge bug; skip its key
    if (length > (64u << 20)) {
        read.status = FrameRead::Status::garbled;
        return read;
    }
    if ((read.status = fill(header + length, deadline)) != FrameRead::Status::frame) return read;
    read.frame.payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    return read;
}

bool RawWsClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char chunk[65536];
    for (;;) {
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // reset: ended as well
        if (!wait_ready(fd_, POLLIN, deadline)) return false;
    }
}

void RawWsClient::reset() {
    if (fd_ < 0) return;
    linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
}

void RawWsClient::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawWsClient::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace wsbridge::testing
