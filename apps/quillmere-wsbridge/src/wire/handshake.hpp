#pragma once

#include "base/error.hpp"
#include "wire/handshake_result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wsbridge {

// The handshake version this bridge speaks.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

// The client's first message: which server it wants to reach.
struct ClientHello {
    std::uint32_t v = 0;
    std::string host;
    std::uint16_t login_port = 0;
    std::optional<std::uint16_t> world_port;  // absent when missing or null

    friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// Reads a ClientHello from the handshake message as its pieces arrive, as a
// JSON object or as an array [v, host, login_port, world_port?]. The message is
// never held whole: besides the ClientHello the reader keeps a few dozen bytes
// of look-ahead, however long the message. However the message is split, the
// result is the same, error text included, as reading it in one piece. Every
// error message ends with " at line {} column {}".
class ClientHelloReader {
public:
    ClientHelloReader();
    ~ClientHelloReader();
    ClientHelloReader(ClientHelloReader&&) noexcept;
    ClientHelloReader& operator=(ClientHelloReader&&) noexcept;

    // Feeds the next piece; returns the reading error once it is certain
    // (where it lies can take a few dozen bytes more, or the end, to tell),
    // after which no more pieces are to be fed.
    Result<void> feed(std::string_view piece);

    // Ends the message: the ClientHello, or the reading error.
    Result<ClientHello> finish();

    // The bytes the reader holds back as look-ahead: bounded, whatever the
    // length of the message or of its pieces.
    std::size_t buffered_bytes() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads a ClientHello from the whole text of the client's first message.
Result<ClientHello> parse_client_hello(std::string_view text);

// What a handshake that passed every check asks for; its host is still to be
// looked up.
struct RouteRequest {
    std::string host;  // as the client announced it
    std::uint16_t login_port = 0;
    std::uint16_t world_port = 0;

    friend bool operator==(const RouteRequest&, const RouteRequest&) = default;
};

// Applies the handshake's acceptance rules in order (version, host, login
// port, then the world port: an announced one must differ from the login port,
// a missing one is derived from the offset) and fails at the first that does
// not hold, naming the rule's class beside the error (version, host, ports,
// world_port_range).
HandshakeStep<RouteRequest> route_request(ClientHello hello, std::int32_t default_world_port_offset);

}  // namespace wsbridge
