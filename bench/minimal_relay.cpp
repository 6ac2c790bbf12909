// wsbridge-minimal-relay: the smallest relay of the bridge's protocol that
// still does the work, as a yardstick for what the machine itself costs.
// Blocking sockets, a hand-written HTTP upgrade and WebSocket framing, one
// thread per direction per connection, no logging, no limits beyond the
// protocol's own. Not a product: it trusts its benchmark clients.
//
// Usage: wsbridge-minimal-relay [--port N | --listen 127.0.0.1:N] [--max-seconds S]
// Prints "minimal relay listening on ws://127.0.0.1:PORT" on stdout once bound.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Largest datagram relayed in either direction. The two-byte port prefix that travels in each
// binary message is not counted, so such a message holds up to 4098 bytes.
constexpr std::size_t MAX_PAYLOAD = 4096;
// Every connection thread gets this small stack, so locals must stay modest. The largest are
// buffers of about 4 KiB; the 16 KiB input buffer lives in the heap-allocated Connection instead.
constexpr std::size_t THREAD_STACK = 128 * 1024;

// ---------------------------------------------------------------------------
// SHA-1 and base64, only for Sec-WebSocket-Accept.

std::uint32_t rol(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Pads a copy of the message and runs the compression rounds over it in one go, so the input must
// fit the local block buffer. Callers here pass at most 127 bytes, which pads to 192; a message
// too long for the buffer leaves `out` untouched.
void sha1(const unsigned char* data, std::size_t len, unsigned char out[20]) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // Rounds up to whole 64-byte blocks with room for the 0x80 marker and the 8-byte length: 55
    // bytes still fit in one block (64), while 56 need two (128).
    std::size_t padded = ((len + 8) / 64 + 1) * 64;
    unsigned char block_data[256];  // the key plus GUID is 60 bytes: two blocks
    if (padded > sizeof block_data) return;
    std::memset(block_data, 0, padded);
    std::memcpy(block_data, data, len);
    block_data[len] = 0x80;
    std::uint64_t bits = static_cast<std::uint64_t>(len) * 8;
    // The bit count goes big-endian into the last eight bytes: 60 bytes are 480 bits, so the block
    // ends in 01 E0.
    for (int i = 0; i < 8; ++i) block_data[padded - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t off = 0; off < padded; off += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t(block_data[off + 4 * i]) << 24 | std::uint32_t(block_data[off + 4 * i + 1]) << 16 |
                   std::uint32_t(block_data[off + 4 * i + 2]) << 8 | std::uint32_t(block_data[off + 4 * i + 3]);
        for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else f = b ^ c ^ d, k = 0xCA62C1D6;
            std::uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rol(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
}

// Turns each three input bytes into four characters and adds a terminating NUL, so `out` needs 4 *
// ceil(len / 3) + 1 bytes. A 20-byte digest gives 28 characters, the last one '=', because its
// final group has only two bytes.
void base64(const unsigned char* in, std::size_t len, char* out) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t o = 0;
    for (std::size_t i = 0; i < len; i += 3) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (i + 1 < len) v |= std::uint32_t(in[i + 1]) << 8;
        if (i + 2 < len) v |= in[i + 2];
        out[o++] = table[(v >> 18) & 63];
        out[o++] = table[(v >> 12) & 63];
        out[o++] = i + 1 < len ? table[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? table[v & 63] : '=';
    }
    out[o] = 0;
}

// ---------------------------------------------------------------------------
// One connection.

struct Connection {
    // Owned by this object and closed only when the last owner lets go, so neither thread can be
    // left using a descriptor number that has been reused.
    int tcp = -1;
    int udp = -1;
    // The handshake fills in the server address and both ports before the second thread starts;
    // after that they are only read, which is why they need no lock.
    sockaddr_in server{};  // address of the announced server; port set per datagram
    std::uint16_t login_port = 0, world_port = 0;
    // Set before the sockets are shut down, so a receiver that wakes can tell the end of the
    // connection from an empty datagram.
    std::atomic<bool> closing{false};
    std::atomic<int> owners{2};  // the two direction threads
    pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;  // both directions write frames
    // Buffered reader of the client's bytes.
    unsigned char in[16384];
    // The unread bytes are in[in_begin, in_end). Only the thread that runs the upgrade, the
    // handshake and the client-to-server loop touches them.
    std::size_t in_begin = 0, in_end = 0;
};

// Drops one direction's share. fetch_sub returns the count before the subtraction, so 1 means the
// other thread has already finished and nobody else can reach the object. Each direction must call
// this exactly once, as its last use of `c`.
void release(Connection* c) {
    if (c->owners.fetch_sub(1) == 1) {
        close(c->tcp);
        if (c->udp >= 0) close(c->udp);
        delete c;
    }
}

// Ends both directions: the reader sees end of stream, the UDP receiver wakes.
void shut_down(Connection* c) {
    // Both directions may come through here, in either order or at once; repeating the store and
    // the shutdowns does no harm. The descriptors stay open until release().
    c->closing.store(true);
    shutdown(c->tcp, SHUT_RDWR);
    if (c->udp >= 0) shutdown(c->udp, SHUT_RDWR);
}

// Loops because send may accept only part of the data on a stream socket. On false, part of a
// frame may already be out, so the stream cannot be used for further frames.
bool write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL makes a vanished peer show up as an error return instead of a SIGPIPE.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes at least `need` buffered bytes available.
bool fill(Connection* c, std::size_t need) {
    // `need` must not exceed the size of `in`; read_frame checks this before asking for a whole
    // frame.
    if (c->in_end - c->in_begin >= need) return true;
    if (c->in_begin > 0) {
        // Moves the unread tail to the front so the whole buffer is available. This invalidates
        // pointers into `in`, including a payload returned by an earlier read_frame.
        std::memmove(c->in, c->in + c->in_begin, c->in_end - c->in_begin);
        c->in_end -= c->in_begin;
        c->in_begin = 0;
    }
    while (c->in_end < need) {
        // Takes whatever has arrived, up to the free space, so one call can bring in several small
        // frames that later reads serve without a system call.
        ssize_t n = recv(c->tcp, c->in + c->in_end, sizeof c->in - c->in_end, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        c->in_end += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one client frame (masked, unfragmented); returns its opcode or -1.
int read_frame(Connection* c, unsigned char** payload, std::size_t* len) {
    // The header is read in stages, since its first two bytes tell how long the rest is.
    if (!fill(c, 2)) return -1;
    unsigned char* h = c->in + c->in_begin;
    int opcode = h[0] & 0x0f;
    bool fin = h[0] & 0x80, masked = h[1] & 0x80;
    std::size_t n = h[1] & 0x7f, header = 2;
    if (!fin || !masked) return -1;
    // A length of 126 means the real one follows in two big-endian bytes: 01 2C gives 300.
    if (n == 126) {
        if (!fill(c, 4)) return -1;
        // fill() may have moved the bytes, so the header pointer is worked out again.
        h = c->in + c->in_begin;
        n = std::size_t(h[2]) << 8 | h[3];
        header = 4;
    } else if (n == 127) {
        return -1;  // far beyond any datagram
    }
    // Header, four mask bytes and payload must fit the buffer together, or fill() could never
    // gather the frame.
    if (header + 4 + n > sizeof c->in) return -1;
    if (!fill(c, header + 4 + n)) return -1;
    h = c->in + c->in_begin;
    const unsigned char* mask = h + header;
    unsigned char* p = h + header + 4;
    // Unmasks in place; the four mask bytes repeat over the payload.
    for (std::size_t i = 0; i < n; ++i) p[i] ^= mask[i & 3];
    // Consumes the frame while handing out a pointer into it. The payload stays valid only until
    // the next read_frame, so callers copy or send it first.
    c->in_begin += header + 4 + n;
    *payload = p;
    *len = n;
    return opcode;
}

// Writes one unmasked server frame header in front of `payload` (which has at
// least 4 bytes of room before it) and returns its start.
unsigned char* frame_header(unsigned char* payload, std::size_t len, int opcode, std::size_t* total) {
    // The header is built backwards from the payload so that both leave in a single contiguous
    // write. Five bytes of payload get a 2-byte header and a total of 7; 300 bytes get 4 header
    // bytes, with 01 2C as the length, and a total of 304.
    unsigned char* h;
    if (len < 126) {
        h = payload - 2;
        h[1] = static_cast<unsigned char>(len);
    } else {
        h = payload - 4;
        h[1] = 126;
        h[2] = static_cast<unsigned char>(len >> 8);
        h[3] = static_cast<unsigned char>(len);
    }
    // 0x80 marks the frame as final, as no message is split here. `len` must fit in 16 bits,
    // because the 64-bit length form is not produced.
    h[0] = static_cast<unsigned char>(0x80 | opcode);
    *total = static_cast<std::size_t>(payload - h) + len;
    return h;
}

// Writes one whole frame; the lock keeps frames of the two directions apart.
bool write_frame(Connection* c, const unsigned char* frame, std::size_t len) {
    // Held until the whole frame is out, since write_all may need several sends and the other
    // direction could otherwise slip its bytes in between.
    pthread_mutex_lock(&c->write_lock);
    bool ok = write_all(c->tcp, frame, len);
    pthread_mutex_unlock(&c->write_lock);
    return ok;
}

// For short control and handshake messages: copies the data behind four bytes of header room. More
// than 512 bytes are refused.
bool send_frame(Connection* c, int opcode, const char* data, std::size_t len) {
    unsigned char buffer[4 + 512];
    if (len > 512) return false;
    std::memcpy(buffer + 4, data, len);
    std::size_t total;
    unsigned char* h = frame_header(buffer + 4, len, opcode, &total);
    return write_frame(c, h, total);
}

// Finds `"key":` in a small JSON object and reads the number after it.
long json_number(const char* json, const char* key) {
    // The quotes belong to the search pattern, so the key "v" does not match inside a longer key
    // such as "version".
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "\"%s\"", key);
    const char* p = std::strstr(json, pattern);
    // -1 stands for a missing key or colon. Text that is not a number yields 0 from strtol, which
    // the handshake's range checks reject as well.
    if (!p) return -1;
    p = std::strchr(p + std::strlen(pattern), ':');
    if (!p) return -1;
    return std::strtol(p + 1, nullptr, 10);
}

// Copies the text between the next two quotes after the key, without decoding escapes. It fails if
// the value and its NUL do not fit in `size`.
bool json_string(const char* json, const char* key, char* out, std::size_t size) {
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "\"%s\"", key);
    const char* p = std::strstr(json, pattern);
    if (!p) return false;
    p = std::strchr(p + std::strlen(pattern), '"');
    if (!p) return false;
    const char* end = std::strchr(p + 1, '"');
    if (!end || static_cast<std::size_t>(end - p - 1) >= size) return false;
    std::memcpy(out, p + 1, static_cast<std::size_t>(end - p - 1));
    out[end - p - 1] = 0;
    return true;
}

bool upgrade(Connection* c) {
    // Read the request up to its blank line.
    char request[4096];
    std::size_t used = 0;
    for (;;) {
        // One byte is kept back for the terminator that strstr needs; a request that fills the
        // buffer without a blank line ends the connection.
        if (used == sizeof request - 1) return false;
        ssize_t n = recv(c->tcp, request + used, sizeof request - 1 - used, 0);
        if (n <= 0) return false;
        used += static_cast<std::size_t>(n);
        request[used] = 0;
        // The search restarts at the beginning after each read, so a blank line split across two
        // reads is still found.
        if (char* end = std::strstr(request, "\r\n\r\n")) {
            // Bytes after the request already belong to the first frame.
            char* rest = end + 4;
            std::size_t extra = used - static_cast<std::size_t>(rest - request);
            // A client may send its handshake frame right behind the request. Those bytes have
            // already left the socket, so they must seed the frame reader's buffer or they would
            // be lost. At most 4095 bytes can be left over, well within `in`.
            std::memcpy(c->in, rest, extra);
            c->in_end = extra;
            *end = 0;
            break;
        }
    }
    // The leading line break ties the match to the start of a header line, and case is ignored
    // because HTTP header names are case-insensitive.
    const char* key = strcasestr(request, "\r\nSec-WebSocket-Key:");
    if (!key) return false;
    key += std::strlen("\r\nSec-WebSocket-Key:");
    while (*key == ' ') ++key;
    const char* key_end = key;
    while (*key_end && *key_end != '\r' && *key_end != ' ') ++key_end;
    char joined[128];
    // The accept value is the base64 of the SHA-1 of the client's key followed by this fixed GUID
    // from the WebSocket standard.
    int joined_len = std::snprintf(joined, sizeof joined, "%.*s258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                   static_cast<int>(key_end - key), key);
    if (joined_len <= 0 || joined_len >= static_cast<int>(sizeof joined)) return false;
    unsigned char digest[20];
    sha1(reinterpret_cast<unsigned char*>(joined), static_cast<std::size_t>(joined_len), digest);
    char accept[32];
    base64(digest, 20, accept);
    char response[256];
    int len = std::snprintf(response, sizeof response,
                            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: %s\r\n\r\n",
                            accept);
    return write_all(c->tcp, response, static_cast<std::size_t>(len));
}

bool handshake(Connection* c) {
    unsigned char* payload;
    std::size_t len;
    // The first message must be a text frame (opcode 1) of at most 1024 bytes, which leaves room
    // for the terminator in `json`.
    if (read_frame(c, &payload, &len) != 1 || len > 1024) return false;
    char json[1025];
    std::memcpy(json, payload, len);
    json[len] = 0;
    char host[256];
    long login = json_number(json, "login_port"), world = json_number(json, "world_port");
    // Without a world port, the one after the login port is taken: login 3724 gives world 3725.
    // Login 65535 would give 65536, which the range check below refuses.
    if (world < 0) world = login + 1;
    c->server.sin_family = AF_INET;
    // The order of the tests matters: `host` is filled by json_string before inet_pton reads it.
    // Only dotted IPv4 addresses pass, as no name lookup is done.
    bool ok = json_number(json, "v") == 1 && json_string(json, "host", host, sizeof host) &&
              inet_pton(AF_INET, host, &c->server.sin_addr) == 1 && login > 0 && login < 65536 && world > 0 &&
              world < 65536 && world != login;
    if (!ok) {
        const char failure[] = "{\"v\":1,\"ok\":false,\"error\":\"bad handshake\"}";
        send_frame(c, 1, failure, sizeof failure - 1);
        send_frame(c, 8, "", 0);
        return false;
    }
    c->login_port = static_cast<std::uint16_t>(login);
    c->world_port = static_cast<std::uint16_t>(world);
    char reply[160];
    int reply_len = std::snprintf(reply, sizeof reply, "{\"v\":1,\"ok\":true,\"ip\":\"%s\",\"login_port\":%ld,\"world_port\":%ld}",
                                  host, login, world);
    // The UDP socket is made and bound before the success reply, so a client told "ok" has a
    // working socket behind it. Port 0 lets the kernel choose a free one.
    c->udp = socket(AF_INET, SOCK_DGRAM, 0);
    if (c->udp < 0) return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(c->udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
    // Sent before the second thread exists, so the reply always precedes the first relayed
    // datagram.
    return send_frame(c, 1, reply, static_cast<std::size_t>(reply_len));
}

// Server to client: one datagram, one binary message, written with one send.
void* udp_to_ws(void* arg) {
    auto* c = static_cast<Connection*>(arg);
    // Datagrams are received straight into their final place behind the header room and the port,
    // so relaying needs no copy.
    unsigned char buffer[4 + 2 + MAX_PAYLOAD + 2];  // header room, port, payload, a cut-off detector
    unsigned char* port = buffer + 4;
    for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // Asks for one byte more than the limit: a result of 4097 reveals an oversized datagram,
        // which would otherwise be cut short unnoticed.
        ssize_t n = recvfrom(c->udp, port + 2, MAX_PAYLOAD + 1, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (c->closing.load()) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (static_cast<std::size_t>(n) > MAX_PAYLOAD) break;
        // The socket is not connected, so anyone can send to it; only the announced server's
        // address with one of its two ports gets through.
        std::uint16_t source = ntohs(from.sin_port);
        if (from.sin_addr.s_addr != c->server.sin_addr.s_addr || (source != c->login_port && source != c->world_port))
            continue;  // dropped
        // The source port leads the message in big-endian order, so the client can tell login from
        // world traffic: 3724 is sent as 0E 8C.
        port[0] = static_cast<unsigned char>(source >> 8);
        port[1] = static_cast<unsigned char>(source);
        std::size_t total;
        // The two port bytes count as payload, so an empty datagram still becomes a 2-byte
        // message.
        unsigned char* h = frame_header(port, static_cast<std::size_t>(n) + 2, 2, &total);
        if (!write_frame(c, h, total)) break;
    }
    // Shutting down first wakes the other thread from its blocking call, so that it too reaches
    // its release().
    shut_down(c);
    release(c);
    return nullptr;
}

// Client to server, after the upgrade and handshake.
void* ws_to_udp(void* arg) {
    auto* c = static_cast<Connection*>(arg);
    for (;;) {
        unsigned char* payload;
        std::size_t len;
        int opcode = read_frame(c, &payload, &len);
        if (opcode == 2) {
            // Two bytes of port must be present; a message of exactly two bytes sends an empty
            // datagram.
            if (len < 2 || len > MAX_PAYLOAD + 2) break;
            std::uint16_t port = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
            // The client may reach only the two ports agreed in the handshake; any other ends the
            // connection.
            if (port != c->login_port && port != c->world_port) break;
            // Works on a copy, leaving the shared address unchanged while the other thread reads
            // it.
            sockaddr_in to = c->server;
            to.sin_port = htons(port);
            if (sendto(c->udp, payload + 2, len - 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                static_cast<ssize_t>(len - 2))
                break;
        } else if (opcode == 9) {
            // A ping is answered with a pong carrying the same data; 125 bytes is the protocol's
            // limit for control frames.
            if (len > 125) break;
            char pong[125];
            std::memcpy(pong, payload, len);
            if (!send_frame(c, 10, pong, len)) break;
        } else if (opcode == 10) {
            continue;
        } else {
            // A close frame is answered with an empty one. A text frame, an unknown opcode or a
            // read failure (-1) ends the connection without a reply.
            if (opcode == 8) send_frame(c, 8, "", 0);
            break;
        }
    }
    shut_down(c);
    release(c);
    return nullptr;
}

// Starts a detached thread, which nobody joins; it has to clean up after itself. On false the body
// never runs and `arg` still belongs to the caller.
bool spawn(void* (*body)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool ok = pthread_create(&thread, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

// Upgrade and handshake run on the connection's ws->udp thread; it then starts
// the other direction and carries on as the ws->udp direction.
void* serve(void* arg) {
    auto* c = static_cast<Connection*>(arg);
    // Evaluated left to right, so the second thread starts only after a complete handshake. On any
    // failure this thread is still the sole user of `c` and frees it directly, bypassing the owner
    // count.
    if (!upgrade(c) || !handshake(c) || !spawn(udp_to_ws, c)) {
        close(c->tcp);
        if (c->udp >= 0) close(c->udp);
        delete c;
        return nullptr;
    }
    return ws_to_udp(c);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, max_seconds = 1800;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--listen") && i + 1 < argc) {  // 127.0.0.1:PORT, as the bridge takes it
            const char* colon = std::strrchr(argv[++i], ':');
            // Only the text after the last colon is used, as the listener is bound to loopback in
            // any case. Without a colon, -1 leads to the bad port message.
            port = colon ? std::atoi(colon + 1) : -1;
        } else if (!std::strcmp(argv[i], "--max-seconds") && i + 1 < argc) {
            max_seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--port N | --listen 127.0.0.1:N] [--max-seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "%s: bad port\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A value of 0 sets no alarm, so the relay then runs without a time limit.
    alarm(static_cast<unsigned>(max_seconds));  // SIGALRM's default action ends the process

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4096) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks a free port at bind; reading the address back gives the number
    // to print.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("minimal relay listening on ws://127.0.0.1:%d\n", ntohs(addr.sin_port));
    // Output to a pipe is buffered, so without the flush a program waiting for this line might not
    // see it.
    std::fflush(stdout);

    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            usleep(1000);  // out of descriptors: wait for some to free up
            continue;
        }
        // Turns off Nagle's algorithm, so small frames leave at once rather than waiting for
        // earlier data to be acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* c = new Connection;
        c->tcp = fd;
        // From a successful spawn on, the connection belongs to its thread and this loop must not
        // touch `c` again.
        if (!spawn(serve, c)) {
            close(fd);
            delete c;
        }
    }
}
