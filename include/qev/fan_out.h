// What a broadcast or multicast frame may make the supernode send: at most
// one copy to each destination socket, a bounded number of copies toward
// one address per frame and bytes toward it per second, and for each
// community a bounded share of the loop's work for its broadcasts.
//
// This departs on purpose from "a broadcast reaches every other edge":
// spoofed registrations can put any number of edges at a victim's socket
// or at the ports of its address, and every broadcast of the community
// would then send the victim a copy for each. Copies to one socket are
// byte-identical, so the first one is all that socket ever needed; past the
// per-address bounds and the community's share, copies are dropped and
// counted (broadcast_limited, broadcast_shed).
//
// Where the state lives: the per-address counters and the per-frame set of
// sockets are one fan_out_state per thread that relays (the control
// thread's in the context, each relay worker's of its own); a community's
// share is in its record for the control thread and in the relay view's
// per-worker slots for the workers. With several workers the bounds per
// second are shared out (each worker refills at its part of the rate, so
// that together they keep to the whole), while the bound per frame and
// what a share holds at once stay whole: a frame is one worker's, and
// senders are not spread evenly over the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qev/broadcast_bounds.h"
#include "qev/counters.h"
#include "qev/wire_types.h"

// A community's share is counted in ticks: a copy sent costs
// FAN_OUT_COPY_TICKS, an edge passed over without one (the sender, a socket
// already served, an address over its bound) FAN_OUT_PASS_TICKS. Measured
// on loopback with 100,000 edges in a community, a passed-over edge costs
// about 0.3 us (its record and its slots are cache misses), a copy about
// 5 us (the send and the loopback delivery): about 1 to 16.
constexpr int64_t FAN_OUT_COPY_TICKS = 16000;
constexpr int64_t FAN_OUT_PASS_TICKS = 1000;
// The share refills at copies_per_community a second and holds at most a
// twentieth of that (50 ms of it, but never less than one copy): what one
// loop pass can spend on one community. At the default that is 2,500
// copies, about 12 ms of sending here, against 200 copies for a broadcast
// of a site of 200 edges.
constexpr int64_t FAN_OUT_SHARE_DEPTH_MS = 50;

enum class fan_out_verdict : uint8_t {
    send,       // the first copy to this socket, within its address's bounds
    duplicate,  // this frame went to this socket already
    limited,    // its address has had its copies of this frame or its bytes of this second
};

struct fan_out_state;

// A state of its own, nullptr without memory (a relay worker's); the
// context's is fan_out_state_of (send.h).
fan_out_state* fan_out_new();
void fan_out_free(fan_out_state* st);
// fan_out_new with its release (tests).
std::unique_ptr<fan_out_state, void (*)(fan_out_state*)> fan_out_create();

// Starts the walk of a frame that goes to at most `most_destinations`
// sockets: every socket is new to it. Grows the socket set when it is too
// small for that (only ever for a community larger than any before).
void fan_out_start_frame(fan_out_state& st, std::size_t most_destinations);
// Whether the frame of `len` bytes goes to `dest`, `now` in seconds; a
// copy that is sent is counted toward the destination's address.
fan_out_verdict fan_out_admit(fan_out_state& st, const broadcast_bounds& bounds, const wire_sock& dest,
                              std::size_t len, int64_t now);
// The heap the state holds: fixed but for the socket set, which only grows
// with the largest community that broadcast.
std::size_t fan_out_memory(const fan_out_state& st);

// The ticks a community may spend now (INT64_MAX with no bound), after its
// share has refilled up to now_ms (a monotonic clock in milliseconds).
int64_t fan_out_share_ticks(broadcast_share& share, uint32_t copies_per_second, int64_t now_ms,
                            uint32_t depth_of = 0);
void fan_out_share_spend(broadcast_share& share, int64_t ticks);

// Whether two peer addresses are one destination: family, port and the
// address bytes the family uses.
bool same_destination(const wire_sock& a, const wire_sock& b);

// The shares' clock of these bounds (broadcast_bounds::clock_ms, or the
// monotonic clock).
int64_t fan_out_clock_ms(const broadcast_bounds& bounds);

// One broadcast frame's walk over the edges of a community, the same for
// every thread that relays: each other edge's socket once, never the
// sender's, within the bounds per address and the community's share (the
// thread's part of it). The walk stops where the share ends.
struct fan_out_walk {
    fan_out_state* st = nullptr;
    const broadcast_bounds* bounds = nullptr;
    broadcast_share* share = nullptr;
    bool shared = false;
    int64_t ticks = 0;  // the share at the start
    int64_t left = 0;
    std::size_t reach = 0;  // the most edges the walk can take
    std::size_t walked = 0;
    uint64_t limited = 0;
};
// Starts the walk of a frame over `edges` edges.
fan_out_walk fan_out_walk_begin(fan_out_state& st, const broadcast_bounds& bounds, broadcast_share& share,
                                std::size_t edges);
// The next edge, `mac` at `dest`, for a frame of `len` bytes from `src`
// (`sender`: the socket it came from, when known): false when the walk has
// ended (the share is spent); else true, with `send` telling whether this
// edge gets a copy.
bool fan_out_walk_edge(fan_out_walk& w, const mac_address& mac, const wire_sock& dest, const mac_address& src,
                       const wire_sock* sender, std::size_t len, int64_t now, bool& send);
// Ends the walk of a community of `edges` edges: spends the share and
// counts (and logs) what was held back into `drops`.
void fan_out_walk_end(const fan_out_walk& w, std::size_t edges, drop_counters& drops);
