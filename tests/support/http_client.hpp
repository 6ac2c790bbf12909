#pragma once

// A plain HTTP/1.1 client on a POSIX socket for the metrics server's tests,
// with a deadline on every exchange.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

namespace wsbridge::testing {

using namespace std::chrono_literals;

struct Exchange {
    std::string bytes;    // everything the server sent
    bool closed = false;  // it closed the connection before the deadline
};

// Sends `request` on a new connection and reads until the server closes it
// or the deadline passes.
inline Exchange http_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds deadline = 30s) {
    Exchange result;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return result;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        auto n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd readable{fd, POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) break;
        char piece[4096];
        auto n = recv(fd, piece, sizeof piece, 0);
        if (n <= 0) {
            result.closed = true;
            break;
        }
        result.bytes.append(piece, static_cast<std::size_t>(n));
    }
    close(fd);
    return result;
}

struct HttpResponse {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Takes the first response off `bytes`: its head, and a body of its
// Content-Length (none for a HEAD request's response).
inline std::optional<HttpResponse> take_response(std::string& bytes, bool head_request = false) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpResponse response;
    std::istringstream lines(bytes.substr(0, end));
    std::string line;
    std::getline(lines, line);
    std::smatch status;
    if (!std::regex_search(line, status, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) return std::nullopt;
    response.status = static_cast<unsigned>(std::stoul(status[1]));
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (!value.empty() && value.back() == '\r') value.pop_back();
        response.headers[name] = value;
    }
    std::size_t length = head_request ? 0 : std::stoul(response.headers["content-length"]);
    if (bytes.size() < end + 4 + length) return std::nullopt;
    response.body = bytes.substr(end + 4, length);
    bytes.erase(0, end + 4 + length);
    return response;
}

inline HttpResponse request(std::uint16_t port, std::string_view method, std::string_view path) {
    auto got = http_exchange(
        port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", method, path));
    EXPECT_TRUE(got.closed) << "the server kept a Connection: close request open";
    auto response = take_response(got.bytes, method == "HEAD");
    if (!response) {
        ADD_FAILURE() << method << " " << path << ": no response in " << got.bytes;
        return {};
    }
    EXPECT_EQ(got.bytes, "") << "bytes after the response";
    return *response;
}

// The value of the one sample named exactly `series` ("name" or
// "name{label=\"value\"}"), as written; empty when there is none.
inline std::string sample(const std::string& scrape, const std::string& series) {
    std::istringstream lines(scrape);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
    return {};
}

}  // namespace wsbridge::testing
