#pragma once

#include "base/address.hpp"
#include "wire/handshake_result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

namespace wsbridge {

// Caps on open connections; an absent cap is no cap.
struct CapLimits {
    std::optional<std::uint32_t> total;
    std::optional<std::uint32_t> per_address;
};

// Which cap refused a connection. When both are reached, `total` is named.
enum class CapRefusal { total, per_address };

// Counts open connections, in total and per client address, against the caps.
// Shared by the workers: a mutex guards it, taken only when a connection
// starts or ends, never per datagram.
class ConnectionCaps {
    // The address a peer is counted under: 16 bytes, an IPv4 address in its
    // IPv4-mapped IPv6 form, so that "192.0.2.7" and "::ffff:192.0.2.7" (as a
    // dual-stack listener reports an IPv4 client) are one address. The v6
    // scope id is left out.
    using PeerKey = std::array<std::uint8_t, 16>;

public:
    explicit ConnectionCaps(CapLimits limits);

    // A place held by one connection; gives it back when destroyed. Movable,
    // not copyable; it must not outlive the ConnectionCaps that issued it.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class ConnectionCaps;
        Ticket(ConnectionCaps& caps, PeerKey peer) : caps_(&caps), peer_(peer) {}
        void release();

        ConnectionCaps* caps_;  // null once moved from
        PeerKey peer_;
    };

    // Takes a place for a connection from `peer`, or says which cap refused it
    // (then nothing is taken).
    std::variant<Ticket, CapRefusal> admit(const IpAddress& peer);

    std::size_t open_total() const;
    std::size_t open_from(const IpAddress& peer) const;
    // How many addresses have a connection open (the size of the per-address map).
    std::size_t tracked_addresses() const;

private:
    void release(const PeerKey& peer);

    const CapLimits limits_;
    mutable std::mutex mutex_;
    std::size_t open_total_ = 0;
    // Only addresses with a connection open: an entry goes when its count reaches zero.
    // Ordered, not hashed: client addresses are chosen by the clients, and an
    // IPv6 block holds enough of them to fill one hash bucket on purpose.
    std::map<PeerKey, std::uint32_t> open_by_peer_;
};

// An upgrade to be answered with an HTTP error status instead.
struct HttpRefusal {
    unsigned status = 0;  // 403, 429, 503; 0: no answer, the connection is just closed
    std::string why;      // for the closing line
    HandshakeResult result = HandshakeResult::caps;  // the class the handshake is counted under

    friend bool operator==(const HttpRefusal&, const HttpRefusal&) = default;
};

// The caps of one listener: the places of its connections, and those of the
// refusals being answered. Each refusal holds a descriptor until its request
// has been read, so past REFUSALS_AT_ONCE a connection over a cap is closed
// without an answer, and the caps keep the process within its descriptors.
class ListenerCaps {
public:
    static constexpr std::uint32_t REFUSALS_AT_ONCE = 64;

    explicit ListenerCaps(CapLimits limits);

    // A place for the connection, or the refusal to answer it with (holding
    // a place among the refusals).
    struct Verdict {
        std::optional<ConnectionCaps::Ticket> ticket;
        std::optional<HttpRefusal> refusal;
    };
    // nullopt: close the connection at once.
    std::optional<Verdict> admit(const IpAddress& client);

private:
    HttpRefusal refusal_for(CapRefusal cap, const IpAddress& client) const;

    const CapLimits limits_;
    ConnectionCaps open_;
    ConnectionCaps refusing_;
};

}  // namespace wsbridge
