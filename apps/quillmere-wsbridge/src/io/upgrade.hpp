#pragma once

// The HTTP upgrade to WebSocket, and the HTTP refusals that stand in for it
// when an opt-in control says no (an Origin off the allowlist, a connection
// cap). When a control needs the request head (the Origin, a proxy's
// forwarding headers) or bytes were read before the upgrade (after a PROXY
// header), the bridge reads the head itself, the connection decides on it,
// and the WebSocket layer is handed the same bytes. Otherwise the layer reads
// the request itself, exactly as it always has.

#include "base/error.hpp"
#include "controls/connection_caps.hpp"
#include "io/ws_stream.hpp"
#include "wire/handshake_result.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace wsbridge {

// The request head's forwarding headers, each field line in order: views
// into the head they were read from.
struct ForwardingHeaders {
    std::vector<std::string_view> x_forwarded_for;
    std::vector<std::string_view> forwarded;
};

// An upgrade request read by the bridge: every byte read, kept so that the
// WebSocket layer can take them as if it had read them itself, and the head
// parsed from them.
class UpgradeRequest {
public:
    // Starts from the bytes read before the upgrade (after a PROXY header).
    explicit UpgradeRequest(std::string_view already_read = {});
    UpgradeRequest(const UpgradeRequest&) = delete;
    UpgradeRequest& operator=(const UpgradeRequest&) = delete;

    // Reads until the head is complete or does not parse, parsing what is
    // already held first. Fails only when the stream does.
    net::awaitable<Result<void>> read(ClientStream& client);

    // Whether the head parsed. One that did not goes to the WebSocket layer
    // all the same, which answers it as it answers any bad request.
    bool parsed() const { return parsed_; }
    // Of a parsed head: its first Origin field, and its forwarding headers.
    std::optional<std::string_view> origin() const;
    ForwardingHeaders forwarding_headers() const;

    // Every byte read, for the WebSocket layer.
    net::const_buffer bytes() const { return raw_.data(); }

private:
    boost::beast::flat_buffer raw_;
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
    bool parsed_ = false;
};

// Completes the upgrade, the WebSocket layer reading the request itself.
net::awaitable<Result<void>> accept_upgrade(WebSocket& ws);
// Completes the upgrade of a request the bridge has read.
net::awaitable<Result<void>> accept_upgrade(WebSocket& ws, const UpgradeRequest& request);

// Answers the refusal instead of the upgrade (with no status, closes without
// an answer) and returns the failure the handshake ends with, counted as the
// refusal's class.
net::awaitable<HandshakeFailure> refuse_upgrade(ClientStream& client, const HttpRefusal& refusal);

}  // namespace wsbridge
