/*
 * Exercises the connection caps, which answer each peer with either a ticket holding a place or
 * the name of the cap that refuses it. Most tests push a list of peers through run_steps, which
 * returns the tickets. A place stays taken for as long as its ticket lives, so clearing that
 * vector or leaving its scope is how connections end here. In each test the caps object is
 * declared ahead of the tickets, so the tickets are destroyed first.
 */
#include "controls/connection_caps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace wsbridge {
namespace {

const IpAddress ALICE = IpAddress::v4({192, 0, 2, 1});
const IpAddress BOB = IpAddress::v4({192, 0, 2, 2});
// ALICE as an IPv4-mapped address, ::ffff:192.0.2.1. Both forms have to share one count, or a host
// could hold twice its cap by using both.
const IpAddress ALICE_MAPPED = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});
const IpAddress CAROL_V6 = IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const IpAddress CAROL_V6_SCOPED = IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7);
// The same bytes as ALICE at the front, but a v6 address: not Alice.
const IpAddress V6_LOOKALIKE = IpAddress::v6({192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

using Ticket = ConnectionCaps::Ticket;
using Admission = std::variant<Ticket, CapRefusal>;

// What a sequence step expects: a place, or the cap that refuses it.
struct Step {
    const IpAddress* peer;
    std::optional<CapRefusal> refusal;
};

// Admits each step's peer in turn, keeping every ticket, and checks the outcome.
std::vector<Ticket> run_steps(ConnectionCaps& caps, const std::vector<Step>& steps) {
    std::vector<Ticket> held;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(fmt::format("step {} from {}", i, *steps[i].peer));
        auto admission = caps.admit(*steps[i].peer);
        if (auto* ticket = std::get_if<Ticket>(&admission)) {
            EXPECT_FALSE(steps[i].refusal) << "admitted";
            // The ticket must move out of admission, which dies at the end of this pass; left
            // there, its place would come back before the next step and a cap of 1 or 2 would
            // never be reached.
            held.push_back(std::move(*ticket));
        } else {
            EXPECT_EQ(std::optional(std::get<CapRefusal>(admission)), steps[i].refusal);
        }
    }
    return held;
}

TEST(ConnectionCaps, RefusesAtEachCap) {
    struct Case {
        const char* name;
        CapLimits limits;
        std::vector<Step> steps;
    };
    const auto total = CapRefusal::total;
    const auto per_address = CapRefusal::per_address;
    // Limits are {total, per address}, with {} for no cap. With {2, 1} the third step breaks both
    // caps and total is the one named. With {3, 1} Alice's second try meets only her own cap and
    // takes no place, so Bob and Carol still fit, making 3 of 3.
    const Case cases[] = {
        {"no caps", {}, {{&ALICE, {}}, {&ALICE, {}}, {&ALICE, {}}, {&BOB, {}}}},
        {"total 2", {2, {}}, {{&ALICE, {}}, {&BOB, {}}, {&CAROL_V6, total}, {&ALICE, total}}},
        {"per address 2", {{}, 2}, {{&ALICE, {}}, {&ALICE, {}}, {&ALICE, per_address}, {&BOB, {}}, {&BOB, {}}}},
        {"total named first when both are reached", {2, 1}, {{&ALICE, {}}, {&BOB, {}}, {&ALICE, total}}},
        {"per address before total", {3, 1}, {{&ALICE, {}}, {&ALICE, per_address}, {&BOB, {}}, {&CAROL_V6, {}}}},
        {"total 0 refuses all", {0, {}}, {{&ALICE, total}}},
        {"mapped IPv4 is the IPv4 address",
         {{}, 2},
         {{&ALICE, {}}, {&ALICE_MAPPED, {}}, {&ALICE, per_address}, {&ALICE_MAPPED, per_address}, {&V6_LOOKALIKE, {}}}},
        {"scope id ignored", {{}, 1}, {{&CAROL_V6, {}}, {&CAROL_V6_SCOPED, per_address}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionCaps caps(c.limits);
        std::size_t admitted = 0;
        for (const auto& step : c.steps) admitted += step.refusal ? 0 : 1;
        // The tickets need a named holder: a discarded result would give the places back before
        // open_total() is read.
        const auto held = run_steps(caps, c.steps);
        EXPECT_EQ(held.size(), admitted);
        EXPECT_EQ(caps.open_total(), admitted);  // a refusal took nothing
    }
}

TEST(ConnectionCaps, CountsMappedAndPlainIpv4Together) {
    ConnectionCaps caps({});
    const auto held = run_steps(caps, {{&ALICE, {}}, {&ALICE_MAPPED, {}}, {&BOB, {}}});
    EXPECT_EQ(caps.open_from(ALICE), 2u);
    EXPECT_EQ(caps.open_from(ALICE_MAPPED), 2u);
    EXPECT_EQ(caps.open_from(BOB), 1u);
    EXPECT_EQ(caps.open_from(V6_LOOKALIKE), 0u);
    EXPECT_EQ(caps.open_total(), 3u);
}

TEST(ConnectionCaps, TicketGivesItsPlaceBackWhenDestroyed) {
    ConnectionCaps caps({1, 1});
    {
        auto held = run_steps(caps, {{&ALICE, {}}, {&ALICE, CapRefusal::total}});
        EXPECT_EQ(caps.open_from(ALICE), 1u);
    }
    EXPECT_EQ(caps.open_total(), 0u);
    EXPECT_EQ(caps.open_from(ALICE), 0u);
    // With both caps at 1 this gets in only if the place came back, and the mapped form must land
    // on Alice's count.
    const auto again = run_steps(caps, {{&ALICE_MAPPED, {}}});
    EXPECT_EQ(caps.open_from(ALICE), 1u);
}

TEST(ConnectionCaps, MovedTicketGivesItsPlaceBackOnce) {
    ConnectionCaps caps({});
    auto first = run_steps(caps, {{&ALICE, {}}, {&BOB, {}}});
    ASSERT_EQ(first.size(), 2u);

    std::optional<Ticket> moved(std::move(first[0]));  // construction
    first.clear();                                     // destroys the moved-from ticket and Bob's
    EXPECT_EQ(caps.open_total(), 1u);
    EXPECT_EQ(caps.open_from(ALICE), 1u);
    EXPECT_EQ(caps.open_from(BOB), 0u);

    auto second = run_steps(caps, {{&CAROL_V6, {}}});
    *moved = std::move(second[0]);  // assignment gives Alice's place back and takes Carol's
    EXPECT_EQ(caps.open_from(ALICE), 0u);
    EXPECT_EQ(caps.open_from(CAROL_V6), 1u);
    second.clear();
    EXPECT_EQ(caps.open_total(), 1u);

    // Going through a reference keeps compilers that warn about a plain self-move quiet. An
    // assignment that gave its own place back first would leave the total at 0.
    auto& self = *moved;
    *moved = std::move(self);  // self-assignment keeps the place
    EXPECT_EQ(caps.open_total(), 1u);
    moved.reset();
    EXPECT_EQ(caps.open_total(), 0u);
    EXPECT_EQ(caps.open_from(CAROL_V6), 0u);
}

TEST(ConnectionCaps, ForgetsAnAddressWhoseLastConnectionEnded) {
    ConnectionCaps caps({{}, 1});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto held = run_steps(caps, {{&ALICE, {}}, {&ALICE_MAPPED, CapRefusal::per_address}, {&CAROL_V6, {}}});
        // Alice and Carol: the refused mapped form shares Alice's entry and adds none.
        EXPECT_EQ(caps.tracked_addresses(), 2u);
        held.pop_back();
        EXPECT_EQ(caps.tracked_addresses(), 1u);
        EXPECT_EQ(caps.open_from(CAROL_V6), 0u);
        held.clear();
        EXPECT_EQ(caps.tracked_addresses(), 0u);
        EXPECT_EQ(caps.open_from(ALICE), 0u);
        EXPECT_EQ(caps.open_total(), 0u);
    }
}

// Four threads take and give back places against caps they contend for; an
// admit that checked and counted in two steps would let more in than the caps.
TEST(ConnectionCaps, HoldsTheCapsAcrossThreads) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 10'000;
    // Three threads share Alice's count, so two of them plus Bob can fill the total of 3, and a
    // third Alice is then over both caps.
    ConnectionCaps caps({3, 2});
    const IpAddress* peers[THREADS] = {&ALICE, &ALICE_MAPPED, &ALICE, &BOB};
    std::atomic<int> admitted{0};
    std::atomic<bool> over_cap{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // peer is copied into each closure because t moves on while the threads run. What is
        // captured by reference outlives them, as they are joined below.
        threads.emplace_back([&, peer = peers[t]] {
            for (int i = 0; i < ROUNDS; ++i) {
                auto admission = caps.admit(*peer);
                if (!std::holds_alternative<Ticket>(admission)) continue;
                ++admitted;
                // admission is still alive, so this thread's own place is in both counts; it comes
                // back at the end of the pass.
                if (caps.open_total() > 3 || caps.open_from(*peer) > 2) over_cap = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_FALSE(over_cap);
    EXPECT_GT(admitted, 0);
    EXPECT_EQ(caps.open_total(), 0u);
    EXPECT_EQ(caps.open_from(ALICE), 0u);
    EXPECT_EQ(caps.open_from(BOB), 0u);
    EXPECT_EQ(caps.tracked_addresses(), 0u);
}

}  // namespace
}  // namespace wsbridge
