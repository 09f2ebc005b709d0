// Time stamps for replay protection.
#include "qev/timestamp.h"

#include <ctime>

#include "qev/log.h"
#include "qev/platform.h"

namespace {

// Bits of a stamp that belong to one time slot: the microsecond part and the
// counter in normal mode, the whole low word in counter mode.
constexpr time_stamp SLOT_MASK_NORMAL = 0xFFFULL;
constexpr time_stamp SLOT_MASK_COUNTER = 0xFFFFFFFFULL;
constexpr time_stamp COUNTER_MODE_BIT = 1;
constexpr time_stamp COUNTER_STEP = 16;

// The last stamp produced. One value for the whole process, whichever
// thread makes a stamp: it moves only by compare-and-swap, so that stamps
// made at the same time in two threads differ and each is newer than the
// one the generator held before it.
std::atomic<time_stamp> generator_state{0};

bool (*clock_hook)(int64_t* sec, int* ms) = nullptr;

// Set in a relay worker: its verifications read the clock without moving
// the generator, which every worker would otherwise write per datagram.
thread_local bool verify_reads_only = false;

// Seconds since the epoch and milliseconds from one reading. Reading the
// local calendar time and converting it back gives the same count; the
// conversion back would consult the time zone data on every stamp, which
// costs a file-system call per message.
void read_clock(int64_t* sec, int* ms) {
    if (clock_hook && clock_hook(sec, ms)) return;
    wall_clock_ms(sec, ms);
}

time_stamp slot_mask(time_stamp stamp) {
    return (stamp & COUNTER_MODE_BIT) ? SLOT_MASK_COUNTER : SLOT_MASK_NORMAL;
}

// The stamp the layout gives for a clock reading after `prev`.
time_stamp layout_stamp(time_stamp prev, time_stamp candidate) {
    const time_stamp mask = slot_mask(prev);
    const bool same_slot = ((prev ^ candidate) & ~mask) == 0;

    time_stamp counter = 0;
    bool overflow = false;
    if (same_slot) {
        counter = ((prev & mask) & ~time_stamp{0xF}) + COUNTER_STEP;
        // Carried out of the slot: in normal mode the 257th stamp of a
        // millisecond, in counter mode a carry into the seconds, which the
        // OR below puts into bit 32.
        overflow = (counter & mask) == 0;
    }
    const time_stamp mode_bit = (prev & COUNTER_MODE_BIT) | (overflow ? COUNTER_MODE_BIT : 0);
    return (candidate & ~slot_mask(mode_bit)) | mode_bit | counter;
}

// The stamp after `prev` for a clock reading. The layout alone steps back in
// three places: the switch to counter mode drops the microseconds of the
// current second; a counter carried into the seconds is ORed into bit 32,
// which an odd second has set already, and the next stamps of the clock's
// second then lie behind the carried one; and a clock that reads earlier
// than the last stamp (set back a little, or read by a thread that lost the
// race to a later reading) would take the generator back with it. A
// receiver that allows no jitter would then refuse our next messages as
// replays. So where the layout's stamp is not newer, the stamp is the one
// after `prev` in the same mode: its counter plus one, carried by addition.
// Only a clock set back by a whole frame or more is followed: the stamps
// would otherwise stay that far ahead of every receiver's clock, out of
// frame, until ours caught up.
time_stamp next_stamp(time_stamp prev, time_stamp candidate) {
    const time_stamp stamp = layout_stamp(prev, candidate);
    if (static_cast<int64_t>(stamp - prev) > 0) return stamp;
    if (static_cast<int64_t>(prev - candidate) >= static_cast<int64_t>(TIME_STAMP_FRAME)) return stamp;
    return ((prev & ~time_stamp{0xF}) + COUNTER_STEP) | (stamp & COUNTER_MODE_BIT);
}

time_stamp clock_candidate() {
    int64_t sec = 0;
    int ms = 0;
    read_clock(&sec, &ms);
    return (static_cast<time_stamp>(sec) << 32) + (static_cast<time_stamp>(static_cast<uint32_t>(ms) * 1000u) << 12);
}

}  // namespace

time_stamp make_time_stamp() {
    const time_stamp candidate = clock_candidate();
    // Relaxed: the generator orders only itself.
    time_stamp prev = generator_state.load(std::memory_order_relaxed);
    time_stamp stamp = next_stamp(prev, candidate);
    while (!generator_state.compare_exchange_weak(prev, stamp, std::memory_order_relaxed, std::memory_order_relaxed))
        stamp = next_stamp(prev, candidate);
    return stamp;
}

time_stamp make_relay_time_stamp() {
    const time_stamp held = generator_state.load(std::memory_order_relaxed);
    // One step behind the clock: the generator's next stamp is at least the
    // clock's reading and newer than what it holds, so newer than this one.
    const time_stamp behind = clock_candidate() - COUNTER_STEP;
    return static_cast<int64_t>(behind - held) > 0 ? behind : held;
}

void time_stamp_verify_reads_only() {
    verify_reads_only = true;
}

// The check against the sender's last stamp and its update are one step:
// the cell moves only by a compare-and-swap from the value the check was
// made against, and a check that loses the race is made again against the
// newer value.
int time_stamp_verify_and_update(stamp_cell* previous, int allow_jitter, time_stamp stamp) {
    const time_stamp now = verify_reads_only ? make_relay_time_stamp() : make_time_stamp();
    const int64_t frame = static_cast<int64_t>(TIME_STAMP_FRAME);

    const int64_t off = static_cast<int64_t>(stamp - now);
    if (off >= frame || off <= -frame) {
        qlog(LOG_DEBUG, "time_stamp_verify_and_update found a timestamp out of allowed frame.");
        return 0;
    }
    if (!previous) return 1;

    time_stamp jitter = 0;
    if (allow_jitter) jitter = (stamp & COUNTER_MODE_BIT) ? TIME_STAMP_COUNTER_JITTER : TIME_STAMP_JITTER;
    time_stamp last = previous->load();
    for (;;) {
        // Unsigned arithmetic, then signed: no overflow on hostile input.
        if (static_cast<int64_t>(stamp - last + jitter) <= 0) {
            qlog(LOG_DEBUG, "time_stamp_verify_and_update found a timestamp too old compared to previous.");
            return 0;
        }
        // Older, within the allowance: accepted, and the cell keeps the newer one.
        if (stamp <= last) return 1;
        if (previous->value.compare_exchange_weak(last, stamp, std::memory_order_relaxed, std::memory_order_relaxed))
            return 1;
    }
}

time_stamp initial_peer_time_stamp() {
    return make_time_stamp() - (time_stamp{16} << 32);
}

void time_stamp_set_clock(bool (*fn)(int64_t* sec, int* ms)) {
    clock_hook = fn;
}

void time_stamp_reset_generator(time_stamp state) {
    generator_state.store(state, std::memory_order_relaxed);
}

time_stamp time_stamp_generator_state() {
    return generator_state.load(std::memory_order_relaxed);
}
