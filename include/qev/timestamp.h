// Time stamps for replay protection.
//
// A stamp is 64 bits: the low 32 bits of the seconds since the epoch in bits
// 32..63, the microseconds within the second in bits 12..31 (our clock has
// milliseconds, so ms * 1000), a counter of stamps made in the same
// millisecond in bits 4..11, zeros in bits 1..3 and the counter-mode flag in
// bit 0. Once more than 256 stamps fall into one millisecond the generator
// switches to counter mode for the rest of the run: bit 0 is set and bits
// 4..31 become a 28-bit counter of stamps within the same second.
//
// Any thread may make and verify stamps: the generator is one atomic value
// that only moves forward, and each sender's last accepted stamp is one
// atomic cell that a verification moves with a compare-and-swap. Neither
// takes a lock or allocates.
#pragma once

#include <atomic>
#include <cstdint>

using time_stamp = uint64_t;

// One second and one microsecond in stamp units.
constexpr time_stamp TIME_STAMP_SECOND = 0x100000000ULL;
constexpr time_stamp TIME_STAMP_MICROSECOND = 0x1000ULL;
// A stamp at least this far from the receiver's clock is out of frame (16 s).
constexpr time_stamp TIME_STAMP_FRAME = 0x1000000000ULL;
// How much older than the last accepted stamp a stamp may be where jitter
// is allowed: about 160 ms in normal mode, about 39 s for counter-mode
// stamps, whose low 32 bits carry no time.
constexpr time_stamp TIME_STAMP_JITTER = 0x27100000ULL;
constexpr time_stamp TIME_STAMP_COUNTER_JITTER = TIME_STAMP_JITTER << 8;

// The newest stamp accepted from one sender, kept with the sender's record.
// One 64-bit atomic cell, so that checking a stamp against it and moving it
// forward is one compare-and-swap: however many threads verify the same
// sender's stamps, together they accept exactly what one thread would, and
// a replayed stamp once at most. Relaxed order throughout: the cell orders
// only itself, and its record is kept alive by whoever publishes it.
// Copying a record copies the value the cell holds at that moment.
struct stamp_cell {
    std::atomic<time_stamp> value{0};

    stamp_cell() = default;
    stamp_cell(const stamp_cell& other) : value(other.load()) {}
    stamp_cell& operator=(const stamp_cell& other) {
        store(other.load());
        return *this;
    }
    stamp_cell& operator=(time_stamp v) {
        store(v);
        return *this;
    }
    time_stamp load() const { return value.load(std::memory_order_relaxed); }
    void store(time_stamp v) { value.store(v, std::memory_order_relaxed); }
};
static_assert(sizeof(stamp_cell) == sizeof(time_stamp) && std::atomic<time_stamp>::is_always_lock_free);

// A stamp for now; remembered as the generator state, which the next stamp
// builds on. Never older than the stamp made before it, in whatever thread:
// see the source for where the layout alone would step back.
time_stamp make_time_stamp();
// A stamp for a relayed PACKET, which every receiver takes with jitter:
// never newer than the next stamp make_time_stamp gives, so that a stamp
// allowed no jitter stays newer than it, and taken without writing the
// generator, which relay workers would otherwise contend for per frame.
time_stamp make_relay_time_stamp();

// Checks a received stamp against our clock and, when `previous` is given,
// against the sender's last accepted stamp, which it then moves forward.
// Returns 1 (accepted) or 0 (rejected, with a debug line). Makes a stamp of
// its own to read the clock, so it advances the generator, but in a thread
// that called time_stamp_verify_reads_only.
int time_stamp_verify_and_update(stamp_cell* previous, int allow_jitter, time_stamp stamp);

// For the calling thread from now on: verifications read the clock as
// make_relay_time_stamp does and leave the generator alone.
void time_stamp_verify_reads_only();

// What a new edge or supernode record starts with as its last accepted
// stamp: a fresh stamp set back by 16 seconds.
time_stamp initial_peer_time_stamp();

// Test hooks. The clock hook returns the seconds since the epoch and the
// milliseconds within the second; returning false makes that reading fall
// back to the real clock. nullptr restores the real clock.
void time_stamp_set_clock(bool (*fn)(int64_t* sec, int* ms));
// Sets the generator state (0, the start-up value, by default).
void time_stamp_reset_generator(time_stamp state = 0);
// The generator state: the last stamp made. A restart that carries it over
// (state_snapshot.h) goes on from it, so that no stamp of the new process
// is older than one the old process sent.
time_stamp time_stamp_generator_state();
