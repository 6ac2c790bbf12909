#include "base/address.hpp"

#include "base/text_syntax.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace wsbridge {

namespace {

const ErrorChain& syntax_error() {
    static const ErrorChain error("invalid socket address syntax");
    return error;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) {
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xff && b[11] == 0xff;
}

std::string v4_text(const std::uint8_t* b) {
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952: lower-case hex, no leading zeros, the longest run (first on a tie)
// of two or more zero groups as "::", IPv4-mapped addresses in dotted form.
std::string v6_text(const std::array<std::uint8_t, 16>& b) {
    if (is_v4_mapped(b)) return "::ffff:" + v4_text(&b[12]);

    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = read_be16(b, 2 * i);

    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) best_start = i, best_len = j - i;
        i = j;
    }
    if (best_len < 2) best_start = -1;

    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

bool read_port(std::string_view text, std::uint16_t& port) {
    const auto value = parse_port(text);
    if (value) port = *value;
    return value.has_value();
}

bool parse_scope(std::string_view text, std::uint32_t& scope) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), scope);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
    IpAddress ip;
    std::memcpy(ip.bytes.data(), octets.data(), 4);
    return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets, std::uint32_t scope_id) {
    IpAddress ip;
    ip.family = IpAddress::Family::v6;
    ip.bytes = octets;
    ip.scope_id = scope_id;
    return ip;
}

std::string IpAddress::to_string() const {
    return family == Family::v4 ? v4_text(bytes.data()) : v6_text(bytes);
}

std::string SocketAddress::to_string() const {
    if (ip.family == IpAddress::Family::v4) return fmt::format("{}:{}", ip.to_string(), port);
    if (ip.scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), ip.scope_id, port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress address;
    std::string_view host;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return syntax_error();
        host = text.substr(1, close - 1);
        if (!read_port(text.substr(close + 2), address.port)) return syntax_error();

        std::uint32_t scope = 0;
        if (auto percent = host.find('%'); percent != std::string_view::npos) {
            if (!parse_scope(host.substr(percent + 1), scope)) return syntax_error();
            host = host.substr(0, percent);
        }
        std::array<std::uint8_t, 16> octets{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), octets.data()) != 1) return syntax_error();
        address.ip = IpAddress::v6(octets, scope);
        return address;
    }

    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return syntax_error();
    host = text.substr(0, colon);
    if (!read_port(text.substr(colon + 1), address.port)) return syntax_error();
    // inet_pton(AF_INET) takes exactly the dotted-decimal form with four parts.
    std::array<std::uint8_t, 4> octets{};
    if (inet_pton(AF_INET, std::string(host).c_str(), octets.data()) != 1) return syntax_error();
    address.ip = IpAddress::v4(octets);
    return address;
}

Result<IpAddress> parse_ip_address(std::string_view text) {
    const std::string host(text);
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return IpAddress::v4(v4);
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return IpAddress::v6(v6);
    return ErrorChain("expected an IPv4 or IPv6 address literal");
}

bool same_prefix(const std::uint8_t* address, const std::uint8_t* network, unsigned length) {
    const unsigned whole_bytes = length / 8, rest_bits = length % 8;
    if (std::memcmp(address, network, whole_bytes) != 0) return false;
    if (rest_bits == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff00u >> rest_bits);
    return (address[whole_bytes] & mask) == (network[whole_bytes] & mask);
}

}  // namespace wsbridge
