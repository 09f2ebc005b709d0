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

// The last stamp produced. One value for the whole process; only the main
// thread makes stamps, so it is not locked.
time_stamp generator_state = 0;

bool (*clock_hook)(int64_t* sec, int* ms) = nullptr;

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

}  // namespace

time_stamp make_time_stamp() {
    int64_t sec = 0;
    int ms = 0;
    read_clock(&sec, &ms);

    const time_stamp candidate = (static_cast<time_stamp>(sec) << 32) +
                                 (static_cast<time_stamp>(static_cast<uint32_t>(ms) * 1000u) << 12);
    const time_stamp prev = generator_state;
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
    const time_stamp stamp = (candidate & ~slot_mask(mode_bit)) | mode_bit | counter;
    generator_state = stamp;
    return stamp;
}

int time_stamp_verify_and_update(time_stamp* previous, int allow_jitter, time_stamp stamp) {
    const time_stamp now = make_time_stamp();
    const int64_t frame = static_cast<int64_t>(TIME_STAMP_FRAME);

    const int64_t off = static_cast<int64_t>(stamp - now);
    if (off >= frame || off <= -frame) {
        qlog(LOG_DEBUG, "time_stamp_verify_and_update found a timestamp out of allowed frame.");
        return 0;
    }
    if (!previous) return 1;

    int64_t d = static_cast<int64_t>(stamp - *previous);
    if (allow_jitter) {
        // Unsigned addition, then back to signed: no overflow on hostile input.
        const time_stamp jitter = (stamp & COUNTER_MODE_BIT) ? TIME_STAMP_COUNTER_JITTER : TIME_STAMP_JITTER;
        d = static_cast<int64_t>(static_cast<time_stamp>(d) + jitter);
    }
    if (d <= 0) {
        qlog(LOG_DEBUG, "time_stamp_verify_and_update found a timestamp too old compared to previous.");
        return 0;
    }
    if (stamp > *previous) *previous = stamp;
    return 1;
}

time_stamp initial_peer_time_stamp() {
    return make_time_stamp() - (time_stamp{16} << 32);
}

void time_stamp_set_clock(bool (*fn)(int64_t* sec, int* ms)) {
    clock_hook = fn;
}

void time_stamp_reset_generator(time_stamp state) {
    generator_state = state;
}
