// Pacing of the registrations passed on to the federation: toward each
// federated supernode through a token bucket, so that a burst of
// registrations (a supernode's edges all coming back at once) does not leave
// as one burst toward every member, whose receive buffers would drop what
// they cannot take.
//
// The bucket of a supernode holds FORWARD_PACE_BURST forwards and refills
// at FORWARD_PACE_RATE a second: the rate is that of a full table under
// --max-edges' default (10^6 edges registering every 20 s), so that the
// steady flow of forwards never waits, and the burst is about what a
// receive buffer of the usual 208 KB holds of ~150-byte registrations. A
// forward over the budget is queued, not dropped (a dropped one would leave
// that supernode without the edge until the next registration): its bytes
// go once into a pool shared by all supernodes, and each supernode's queue
// holds up to FORWARD_QUEUE_MAX of them in order; the main loop sends what
// the buckets allow every pass, waking at least every millisecond while
// anything waits. At a queue's bound its oldest forward goes out at once,
// out of pace, to make room (`unpaced`), and so does a forward that finds
// the pool used up; forwards queued for a supernode that is no longer in
// use when their turn comes are dropped (`abandoned`). Nothing changes on
// the wire: the same datagrams leave, some later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev/sn_context.h"

constexpr int64_t FORWARD_PACE_RATE = 50'000;      // forwards a second toward one supernode
constexpr int64_t FORWARD_PACE_BURST = 1'000;      // forwards at once from a full bucket
constexpr std::size_t FORWARD_QUEUE_MAX = 2'048;   // forwards waiting for one supernode
constexpr std::size_t FORWARD_POOL_BLOCKS = 8'192;  // forwards waiting for any supernode
constexpr std::size_t FORWARD_BLOCK_BYTES = 176;   // the largest forwarded registration fits

// What the pacing counted since start (the control thread's alone).
struct forward_pacing_counts {
    uint64_t paced = 0;      // forwards that waited in a queue before they left
    uint64_t unpaced = 0;    // forwards sent at once, over the budget, for want of room to wait
    uint64_t abandoned = 0;  // forwards dropped from a queue: their supernode was gone
};

struct forward_pacer;

// One forwarded registration on its way to the federation: its bytes, and
// where they went in the pool once a supernode had to wait for them.
struct paced_forward {
    const uint8_t* data = nullptr;
    std::size_t len = 0;
    uint32_t block = UINT32_MAX;  // UINT32_MAX: not in the pool
};

// Sends f to sn now when sn's bucket allows and nothing waits before it,
// otherwise queues it; every copy that leaves counts as a registration
// forward (relayed::to_supernode_registration).
void pace_forward(sn_context& ctx, const peer_entry& sn, paced_forward& f);

// Once a pass of the main loop: sends what the buckets allow of every
// queue. Whether anything still waits.
bool forward_pacing_pass(sn_context& ctx);
// Whether anything waits.
bool forward_pacing_waiting(const sn_context& ctx);
// Forgets the buckets of supernodes that have nothing waiting and a full
// bucket again (they carry nothing); the federation's refresh runs it.
void forward_pacing_forget(sn_context& ctx);

const forward_pacing_counts& forward_pacing_counted(const sn_context& ctx);

// For tests and benchmarks: the clock in nanoseconds (nullptr: the
// monotonic one), the rate a second and the burst.
void forward_pacing_configure(sn_context& ctx, int64_t (*clock_ns)(), int64_t rate, int64_t burst);
