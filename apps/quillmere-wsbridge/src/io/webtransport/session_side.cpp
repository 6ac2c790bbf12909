/*
 * Passes one client's server datagrams to its WebTransport session through the endpoint, and asks
 * for the session's end on destruction; the link shared with the endpoint identifies the session.
 */
#include "io/webtransport/session_side.hpp"

namespace wsbridge {

SessionSide::SessionSide(std::shared_ptr<WebTransportEndpoint> endpoint, std::shared_ptr<SessionLink> link)
    : endpoint_(std::move(endpoint)), link_(std::move(link)) {}

SessionSide::~SessionSide() { endpoint_->end_session(link_); }

bool SessionSide::carries(std::size_t message_size) const {
    // Both loads are a snapshot: the session may close before the posted send runs, and the
    // message is then lost.
    return link_->mailbox->open.load(std::memory_order_relaxed) &&
           message_size <= link_->room.load(std::memory_order_relaxed);
}

// The session lives on the endpoint's context: the messages go there as one
// copy.
void SessionSide::send(std::span<const std::span<const std::uint8_t>> messages) {
    std::vector<Datagram> copies;
    copies.reserve(messages.size());
    for (const auto message : messages) copies.emplace_back(message.begin(), message.end());
    endpoint_->send_to_session(link_, std::move(copies));
}

}  // namespace wsbridge
