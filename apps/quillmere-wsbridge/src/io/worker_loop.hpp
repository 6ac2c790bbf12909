#pragma once

// How a connection worker's thread runs its context.
//
// By default the context runs as Asio runs it: each readiness is handled as
// soon as the kernel reports it, so a datagram costs the worker a wake-up of
// its own whenever the worker was idle when it came. With many connections
// that each carry a datagram now and then (a game's tick), most of a
// datagram's cost is that wake-up.
//
// With a batching delay (--batch-delay), a worker that has just done work
// waits that long before it looks again, and then handles everything that
// arrived meanwhile, on every connection, in one pass: one wake-up for all of
// them. A worker that finds nothing waits for the kernel as before, so the
// first datagram after a quiet spell is not delayed; later ones wait up to the
// delay (and the kernel's timer slack, held to TIMER_SLACK).

#include "io/io_types.hpp"

#include <chrono>

namespace wsbridge {

// The slack the kernel may add to a worker's batching delay.
inline constexpr std::chrono::microseconds TIMER_SLACK{10};

// Runs `context` on the calling thread until it is stopped, with the batching
// delay above when `batch_delay` is not zero.
void run_worker(net::io_context& context, std::chrono::microseconds batch_delay);

}  // namespace wsbridge
