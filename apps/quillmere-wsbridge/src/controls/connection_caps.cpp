/*
 * Counts open connections in total and per peer address, and gives out a move-only ticket for each
 * place taken. A ticket's destructor gives the place back, so the counts fall without the holder
 * calling anything. One mutex guards both counts. The listener level keeps two such counters: one
 * for connections being served, and one bounding how many refusals are answered at once.
 */
#include "controls/connection_caps.hpp"

#include <cstring>
#include <utility>

namespace wsbridge {

namespace {

using PeerKey = std::array<std::uint8_t, 16>;

// ::ffff:a.b.c.d: ten zero bytes, two 0xff, then the IPv4 address.
PeerKey peer_key(const IpAddress& peer) {
    if (peer.family == IpAddress::Family::v6) return peer.bytes;
    PeerKey key{};
    key[10] = 0xff;
    key[11] = 0xff;
    std::memcpy(&key[12], peer.bytes.data(), 4);
    return key;
}

}  // namespace

ConnectionCaps::ConnectionCaps(CapLimits limits) : limits_(limits) {}

std::variant<ConnectionCaps::Ticket, CapRefusal> ConnectionCaps::admit(const IpAddress& peer) {
    const auto key = peer_key(peer);
    std::lock_guard lock(mutex_);
    // Both caps are tested before either count changes, so a refusal has nothing to undo. With a
    // total of 2, the third connection is refused while two are open.
    if (limits_.total && open_total_ >= *limits_.total) return CapRefusal::total;

    // Looked up with find, since operator[] would leave a zero entry behind for a refused peer.
    const auto found = open_by_peer_.find(key);
    const std::uint32_t open_from_peer = found == open_by_peer_.end() ? 0 : found->second;
    if (limits_.per_address && open_from_peer >= *limits_.per_address) return CapRefusal::per_address;

    ++open_total_;
    ++open_by_peer_[key];
    // The ticket points back to this object, which must therefore outlive it.
    return Ticket(*this, key);
}

std::size_t ConnectionCaps::open_total() const {
    std::lock_guard lock(mutex_);
    return open_total_;
}

std::size_t ConnectionCaps::open_from(const IpAddress& peer) const {
    std::lock_guard lock(mutex_);
    const auto found = open_by_peer_.find(peer_key(peer));
    return found == open_by_peer_.end() ? 0 : found->second;
}

std::size_t ConnectionCaps::tracked_addresses() const {
    std::lock_guard lock(mutex_);
    return open_by_peer_.size();
}

void ConnectionCaps::release(const PeerKey& peer) {
    std::lock_guard lock(mutex_);
    --open_total_;
    const auto found = open_by_peer_.find(peer);
    // Dropping the entry at zero keeps the map to addresses with open connections.
    if (--found->second == 0) open_by_peer_.erase(found);
}

ConnectionCaps::Ticket::Ticket(Ticket&& other) noexcept
    : caps_(std::exchange(other.caps_, nullptr)), peer_(other.peer_) {}

ConnectionCaps::Ticket& ConnectionCaps::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The place already held goes back first, or its count would never fall.
        release();
        caps_ = std::exchange(other.caps_, nullptr);
        peer_ = other.peer_;
    }
    return *this;
}

ConnectionCaps::Ticket::~Ticket() {
    release();
}

void ConnectionCaps::Ticket::release() {
    // The pointer is cleared as it is used, so a released or moved-from ticket gives nothing back
    // twice.
    if (caps_) std::exchange(caps_, nullptr)->release(peer_);
}

ListenerCaps::ListenerCaps(CapLimits limits)
    : limits_(limits), open_(limits), refusing_(CapLimits{REFUSALS_AT_ONCE, std::nullopt}) {}

std::optional<ListenerCaps::Verdict> ListenerCaps::admit(const IpAddress& client) {
    auto place = open_.admit(client);
    if (auto* ticket = std::get_if<ConnectionCaps::Ticket>(&place)) return Verdict{std::move(*ticket), std::nullopt};
    auto refusal = refusal_for(std::get<CapRefusal>(place), client);
    // A refused client takes a place in the second counter while it is answered; when that is full
    // too, the result is nullopt.
    auto answering = refusing_.admit(client);
    if (auto* ticket = std::get_if<ConnectionCaps::Ticket>(&answering))
        return Verdict{std::move(*ticket), std::move(refusal)};
    return std::nullopt;
}

// Dereferencing the limit is sound because a cap refuses only when it is set.
HttpRefusal ListenerCaps::refusal_for(CapRefusal cap, const IpAddress& client) const {
    if (cap == CapRefusal::total)
        return HttpRefusal{503, fmt::format("the bridge holds its maximum of {} connections", *limits_.total)};
    return HttpRefusal{429, fmt::format("{} holds its maximum of {} connections", client, *limits_.per_address)};
}

}  // namespace wsbridge
