/*
 * Drives the queue that decides whose lookup starts next when clients share a fixed number of
 * threads. add returns a ticket, start_next hands out tickets until no more may start, finish
 * frees a thread and remove takes out a lookup that has not started. No lookup really runs: the
 * tests play the caller and compare the names started, in order. A client with none running may
 * start one whenever a thread is free; a client with some running gets another only while fewer
 * than shared_below run in total.
 */
#include "controls/lookup_queue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace wsbridge {
namespace {

using Ticket = LookupQueue::Ticket;

const IpAddress ALICE = IpAddress::v4({192, 0, 2, 1});
const IpAddress BOB = IpAddress::v4({192, 0, 2, 2});
const IpAddress CAROL = IpAddress::v4({192, 0, 2, 3});

// Every lookup the queue lets start now, named by `who` (ticket to name).
std::vector<std::string> start_all(LookupQueue& queue, const std::map<Ticket, std::string>& who) {
    // What is started here keeps its thread until the test calls finish. at() throws for a ticket
    // that add did not record.
    std::vector<std::string> started;
    while (auto ticket = queue.start_next()) started.push_back(who.at(*ticket));
    return started;
}

// Queues `count` lookups for `client`, named "<name>1", "<name>2"...
std::vector<Ticket> add(LookupQueue& queue, std::map<Ticket, std::string>& who, const IpAddress& client,
                        const std::string& name, int count) {
    // Names count from 1 and the vector from 0, so alice[2] is the lookup named a3.
    std::vector<Ticket> tickets;
    for (int i = 1; i <= count; ++i) {
        tickets.push_back(queue.add(client));
        who[tickets.back()] = fmt::format("{}{}", name, i);
    }
    return tickets;
}

using Names = std::vector<std::string>;

TEST(LookupQueue, OneAddressRunsAFewAtOnceOnAQuietBridgeAndNoMore) {
    LookupQueue queue({.threads = 8, .shared_below = 3});
    std::map<Ticket, std::string> who;
    add(queue, who, ALICE, "a", 10);
    EXPECT_EQ(start_all(queue, who), (Names{"a1", "a2", "a3"}));
    // Another address still finds free threads, one each while the bridge is busy.
    add(queue, who, BOB, "b", 2);
    add(queue, who, CAROL, "c", 2);
    // Three already run, which is shared_below, so Bob and Carol get a first lookup and no second.
    // That makes 3 + 2 = 5 running and 14 - 5 = 9 waiting, with 3 of the 8 threads left idle.
    EXPECT_EQ(start_all(queue, who), (Names{"b1", "c1"}));
    EXPECT_EQ(queue.running(), 5u);
    EXPECT_EQ(queue.waiting(), 9u);
}

TEST(LookupQueue, AFreedThreadGoesFirstToAnAddressWithNoneRunning) {
    LookupQueue queue({.threads = 2, .shared_below = 2});
    std::map<Ticket, std::string> who;
    auto alice = add(queue, who, ALICE, "a", 5);
    EXPECT_EQ(start_all(queue, who), (Names{"a1", "a2"}));
    add(queue, who, BOB, "b", 1);
    EXPECT_EQ(start_all(queue, who), Names{}) << "no thread is free";
    queue.finish(alice[0]);
    // Alice still has a2 running and Bob has none, so he goes ahead although her a3 was queued
    // earlier.
    EXPECT_EQ(start_all(queue, who), Names{"b1"}) << "Alice's queued lookups went first";
    queue.finish(alice[1]);
    EXPECT_EQ(start_all(queue, who), Names{"a3"});
}

TEST(LookupQueue, AddressesTakeTurns) {
    LookupQueue queue({.threads = 100, .shared_below = 100});
    std::map<Ticket, std::string> who;
    add(queue, who, ALICE, "a", 3);
    add(queue, who, BOB, "b", 2);
    add(queue, who, CAROL, "c", 1);
    EXPECT_EQ(start_all(queue, who), (Names{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

TEST(LookupQueue, AnAddressWhoseLookupsEndedIsNewAgain) {
    LookupQueue queue({.threads = 3, .shared_below = 1});
    std::map<Ticket, std::string> who;
    auto alice = add(queue, who, ALICE, "a", 3);
    auto bob = add(queue, who, BOB, "b", 3);
    EXPECT_EQ(start_all(queue, who), (Names{"a1", "b1"})) << "the bridge is busy: one each";
    queue.finish(bob[0]);
    // a1 is still running, and 1 is not below shared_below, so a2 has to wait even though a thread
    // is idle.
    EXPECT_EQ(start_all(queue, who), Names{"b2"}) << "Bob has none running: his next goes";
    queue.finish(alice[0]);
    queue.finish(bob[1]);
    EXPECT_EQ(start_all(queue, who), (Names{"a2", "b3"}));
}

TEST(LookupQueue, AbandonedLookupsHoldNothing) {
    LookupQueue queue({.threads = 2, .shared_below = 2});
    std::map<Ticket, std::string> who;
    auto alice = add(queue, who, ALICE, "a", 4);
    auto bob = add(queue, who, BOB, "b", 1);
    EXPECT_EQ(start_all(queue, who), (Names{"a1", "b1"}));
    EXPECT_FALSE(queue.remove(alice[0])) << "a running lookup cannot be taken out";
    EXPECT_TRUE(queue.remove(alice[2]));
    EXPECT_FALSE(queue.remove(alice[2])) << "already taken out";
    queue.finish(bob[0]);
    EXPECT_EQ(start_all(queue, who), Names{"a2"});
    EXPECT_TRUE(queue.remove(alice[3]));
    queue.finish(alice[0]);
    queue.finish(alice[1]);
    EXPECT_EQ(start_all(queue, who), Names{}) << "the abandoned ones never start";
    EXPECT_EQ(queue.running(), 0u);
    EXPECT_EQ(queue.waiting(), 0u);
    // Nothing is left over: a newcomer runs at once, and so do two more.
    add(queue, who, BOB, "b", 3);
    // Three are queued for two threads, so b3 waits.
    EXPECT_EQ(start_all(queue, who), (Names{"b1", "b2"}));
}

TEST(LookupQueue, FinishingAnUnknownOrWaitingTicketChangesNothing) {
    LookupQueue queue({.threads = 1, .shared_below = 1});
    std::map<Ticket, std::string> who;
    auto alice = add(queue, who, ALICE, "a", 2);
    EXPECT_EQ(start_all(queue, who), Names{"a1"});
    // Taking this for the end of a running lookup would drop the count to 0 and let a2 start
    // beside a1 on the single thread.
    queue.finish(alice[1]);  // still waiting
    queue.finish(12345);
    EXPECT_EQ(queue.running(), 1u);
    EXPECT_EQ(queue.waiting(), 1u);
    queue.finish(alice[0]);
    queue.finish(alice[0]);  // twice
    EXPECT_EQ(start_all(queue, who), Names{"a2"});
    EXPECT_EQ(queue.running(), 1u);
}

TEST(LookupGroup, GroupsAnIpv4AddressWithItsMappedFormAndAnIpv6AddressWithIts64) {
    struct Case {
        IpAddress first, second;
        bool same;
    };
    // Builds 2001:db8:1:x::y. The byte at index 7 is the last one of the /64 prefix, and the final
    // byte lies in the host part.
    const auto v6 = [](std::uint8_t seventh, std::uint8_t last) {
        return IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, seventh, 0, 0, 0, 0, 0, 0, 0, last});
    };
    const IpAddress alice_mapped = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});
    const IpAddress bob_mapped = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 2});
    // Mapped addresses all start with 64 zero bits, so grouping them by /64 would throw every IPv4
    // client into one group. The row with scope id 7 must still fall in its /64, and the last row
    // has Alice's bytes in front but is IPv6.
    const Case cases[] = {
        {ALICE, ALICE, true},
        {ALICE, BOB, false},
        {ALICE, alice_mapped, true},
        {alice_mapped, bob_mapped, false},  // not grouped by their /64
        {v6(0, 1), v6(0, 2), true},         // one /64
        {v6(0, 1), v6(1, 1), false},        // the next /64
        {v6(0, 1), IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7), true},
        {ALICE, IpAddress::v6({192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} and {}", c.first, c.second));
        EXPECT_EQ(lookup_group(c.first) == lookup_group(c.second), c.same);
    }
}

}  // namespace
}  // namespace wsbridge
