#pragma once

// The order in which host-name lookups run: fair between client addresses.
//
// A lookup holds a thread until the DNS server answers or the resolver gives
// up, and a client may name hosts whose servers it controls and keeps silent.
// So lookups queue per client address, and a thread that frees goes first to
// an address with none running: one address's slow names delay its own
// lookups, not another's. An address may run more than one at once only while
// few threads are busy, so that a single client gets its names looked up
// quickly on a quiet bridge yet never holds more than a small part of the
// threads.

#include "base/address.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

namespace wsbridge {

// The address a client's lookups are counted under: an IPv4 address (also
// when a dual-stack listener reports it IPv4-mapped), or the /64 network of an
// IPv6 one, as a single subscriber is commonly given a whole /64.
using LookupGroup = std::array<std::uint8_t, 16>;
LookupGroup lookup_group(const IpAddress& client);

struct LookupLimits {
    std::size_t threads = 0;  // lookups running at once, altogether
    // An address's second and later lookups start only while fewer than this
    // many run, altogether; its first one starts on any free thread.
    std::size_t shared_below = 0;
};

// Lookups waiting and running, by client address. Not thread-safe: its user
// holds a lock around it.
class LookupQueue {
public:
    using Ticket = std::uint64_t;

    explicit LookupQueue(LookupLimits limits) : limits_(limits) {}

    // Queues a lookup for `client`; the ticket names it from then on.
    Ticket add(const IpAddress& client);
    // Takes out a lookup that waits (its client gave up): true if it was
    // waiting, false if it has started or is unknown.
    bool remove(Ticket ticket);
    // The lookup to start now, counted as running from then on; none when no
    // thread is free or no waiting lookup may start.
    std::optional<Ticket> start_next();
    // A running lookup has ended.
    void finish(Ticket ticket);

    std::size_t running() const { return running_; }
    std::size_t waiting() const { return tickets_.size() - running_; }

private:
    struct Group {
        std::size_t running = 0;
        std::list<Ticket> waiting;
        std::list<LookupGroup>::iterator turn;  // in idle_ or busy_ while anything waits
    };
    struct Entry {
        LookupGroup group;
        std::optional<std::list<Ticket>::iterator> waiting_at;  // none once started
    };

    // Puts a group with waiting lookups at the back of its line of turns.
    void queue_turn(const LookupGroup& key, Group& group);
    void leave_turn(Group& group);
    void forget_if_empty(std::map<LookupGroup, Group>::iterator group);

    LookupLimits limits_;
    Ticket next_ticket_ = 1;
    std::size_t running_ = 0;
    std::map<LookupGroup, Group> groups_;  // those with a lookup waiting or running
    std::unordered_map<Ticket, Entry> tickets_;
    // The groups with a lookup waiting, in turn order: those with none
    // running, and those with some.
    std::list<LookupGroup> idle_, busy_;
};

}  // namespace wsbridge
