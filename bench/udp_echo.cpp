// wsbridge-udp-echo: the far side of the benchmarks. Echoes every datagram to
// its sender, in batches (recvmmsg/sendmmsg) on one blocking thread.
//
// Usage: wsbridge-udp-echo [--port N] [--max-seconds S]
// Prints "udp echo listening on 127.0.0.1:PORT" on stdout once bound. Ends on
// SIGTERM/SIGINT or after --max-seconds (default 1800), printing its counters
// as one JSON line on stdout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int BATCH = 64;
constexpr int MAX_DATAGRAM = 65536;

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Large socket buffers so that bursts from many connections are not dropped
// here; the FORCE variants pass rmem_max/wmem_max when running as root.
void grow_buffers(int fd) {
    int size = 16 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int max_seconds = 1800;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--max-seconds") && i + 1 < argc) {
            max_seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--max-seconds S]\n", argv[0]);
            return 2;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a blocked recvmmsg returns EINTR
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(static_cast<unsigned>(max_seconds));

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    grow_buffers(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("udp echo listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    static char buffers[BATCH][MAX_DATAGRAM];
    mmsghdr messages[BATCH];
    iovec iovecs[BATCH];
    sockaddr_in peers[BATCH];

    unsigned long long received = 0, sent = 0, bytes = 0, send_failures = 0, batches = 0;
    const double started = now_seconds();
    while (!stop_requested) {
        for (int i = 0; i < BATCH; ++i) {
            iovecs[i] = {buffers[i], MAX_DATAGRAM};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = &peers[i];
            messages[i].msg_hdr.msg_namelen = sizeof peers[i];
            messages[i].msg_hdr.msg_iov = &iovecs[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_len = 0;
        }
        int n = recvmmsg(fd, messages, BATCH, MSG_WAITFORONE, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("recvmmsg");
            break;
        }
        ++batches;
        received += static_cast<unsigned>(n);
        for (int i = 0; i < n; ++i) {
            iovecs[i].iov_len = messages[i].msg_len;  // send back exactly what came in
            bytes += messages[i].msg_len;
        }
        int done = 0;
        while (done < n) {
            int m = sendmmsg(fd, messages + done, static_cast<unsigned>(n - done), 0);
            if (m < 0) {
                if (errno == EINTR) continue;
                ++send_failures;  // e.g. the sender's socket is gone: skip that datagram
                ++done;
                continue;
            }
            done += m;
            sent += static_cast<unsigned>(m);
        }
    }
    std::printf(
        "{\"received\":%llu,\"sent\":%llu,\"payload_bytes\":%llu,\"send_failures\":%llu,\"batches\":%llu,"
        "\"seconds\":%.3f}\n",
        received, sent, bytes, send_failures, batches, now_seconds() - started);
    std::fflush(stdout);
    close(fd);
    return 0;
}
