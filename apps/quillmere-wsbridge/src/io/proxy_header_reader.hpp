#pragma once

// Reads the PROXY protocol header a trusted proxy sends first under
// --proxy-protocol, and keeps what came after it for the upgrade.

#include "base/address.hpp"
#include "base/error.hpp"
#include "io/io_types.hpp"

#include <optional>
#include <string>

namespace wsbridge {

struct ProxiedStart {
    std::optional<SocketAddress> source;  // nullopt: a LOCAL or UNKNOWN header, the peer speaks for itself
    std::string rest;                     // bytes read past the header: the start of the upgrade request
};

net::awaitable<Result<ProxiedStart>> read_proxy_header(TcpStream& tcp);

}  // namespace wsbridge
