#pragma once

// The handshake texts and log-line pieces every bridge suite needs, in one
// place: the client's hello, the bridge's two replies, the connection label.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsbridge::testing {

// The client's handshake; without `world` the bridge derives the world port.
inline std::string hello(const std::string& host, std::uint16_t login,
                         std::optional<std::uint16_t> world = std::nullopt) {
    if (!world) return fmt::format(R"({{"v":1,"host":"{}","login_port":{}}})", host, login);
    return fmt::format(R"({{"v":1,"host":"{}","login_port":{},"world_port":{}}})", host, login, *world);
}

// The success reply, byte for byte.
inline std::string ok_reply(const std::string& ip, std::uint16_t login, std::uint16_t world) {
    return fmt::format(R"({{"v":1,"ok":true,"ip":"{}","login_port":{},"world_port":{}}})", ip, login, world);
}

// The failure reply for `error` as the log shows it: the reply escapes its
// quotes and backslashes.
inline std::string failure_reply(std::string_view error) {
    std::string escaped;
    for (char c : error) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return fmt::format(R"({{"v":1,"ok":false,"error":"{}"}})", escaped);
}

// The label of a client on 127.0.0.1, as every line about its connection starts.
inline std::string label_of(std::uint16_t client_port) { return fmt::format("127.0.0.1:{}", client_port); }

}  // namespace wsbridge::testing
