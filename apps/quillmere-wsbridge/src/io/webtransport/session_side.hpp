#pragma once

// The WebTransport session as a side path of the client's WebSocket
// (--webtransport): once the browser's session named this connection's
// token and opened, the server's datagrams go over it while each fits one
// session datagram, and the client's come over both. The session ends with
// the relay.

#include "io/side_path.hpp"
#include "io/webtransport/webtransport_endpoint.hpp"

#include <memory>

namespace wsbridge {

class SessionSide : public SidePath {
public:
    SessionSide(std::shared_ptr<WebTransportEndpoint> endpoint, std::shared_ptr<SessionLink> link);
    ~SessionSide() override;  // ends the session
    SessionSide(const SessionSide&) = delete;
    SessionSide& operator=(const SessionSide&) = delete;

    ClientPath path() const override { return ClientPath::webtransport; }
    SideMailbox& mailbox() override { return *link_->mailbox; }
    bool carries(std::size_t message_size) const override;
    void send(std::span<const std::span<const std::uint8_t>> messages) override;

private:
    std::shared_ptr<WebTransportEndpoint> endpoint_;
    std::shared_ptr<SessionLink> link_;
};

}  // namespace wsbridge
