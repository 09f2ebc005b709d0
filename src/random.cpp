// The xorshift128+ generator: one stream per thread, so that relay workers
// draw without sharing a written cache line or taking a lock.
#include "qev/random.h"

#include <cstdio>
#include <ctime>

#include "qev/hash.h"
#include "qev/platform.h"

namespace {

// State used before seeding and whenever seeding would leave it all zero;
// the generator never leaves an all-zero state once it is in one.
constexpr uint64_t RANDOM_FALLBACK_S0 = 0x6A09E667F3BCC908ULL;
constexpr uint64_t RANDOM_FALLBACK_S1 = 0xBB67AE8584CAA73BULL;

constexpr uint64_t RANDOM_SEED_INCREMENT = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t RANDOM_CLOCK_FACTOR = 0x44B5CD701ULL;
constexpr int RANDOM_WARMUP_STEPS = 32;

struct random_stream {
    uint64_t s0 = RANDOM_FALLBACK_S0;
    uint64_t s1 = RANDOM_FALLBACK_S1;
    bool seeded = false;
};

// Each thread's own; seeded from make_seed at its first draw unless the
// thread seeded it or set its state first.
thread_local random_stream stream;

// 8 bytes from the system's random source as a little-endian number, or 0
// when the source is unavailable.
uint64_t system_seed_bytes() {
    uint8_t b[8] = {0};
    if (!system_random(b, sizeof b)) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

}  // namespace

uint64_t make_seed() {
    uint64_t seed = system_seed_bytes();
    seed += static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr)));
    // The tick count is taken as a signed 32-bit value, whatever clock_t is.
    seed += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(std::clock()))) * RANDOM_CLOCK_FACTOR;
    return seed;
}

void random_seed(uint64_t seed) {
    random_stream& r = stream;
    r.seeded = true;
    r.s0 = mix64(seed);
    r.s1 = mix64(seed + RANDOM_SEED_INCREMENT);
    if (r.s0 == 0 && r.s1 == 0) {
        r.s0 = RANDOM_FALLBACK_S0;
        r.s1 = RANDOM_FALLBACK_S1;
    }
    for (int i = 0; i < RANDOM_WARMUP_STEPS; ++i) random_next();
}

uint64_t random_next() {
    random_stream& r = stream;
    if (!r.seeded) random_seed(make_seed());
    uint64_t x = r.s0;
    uint64_t y = r.s1;
    r.s0 = y;
    x ^= x << 23;
    r.s1 = x ^ y ^ (x >> 17) ^ (y >> 26);
    return r.s1 + y;
}

void random_fill(uint8_t* buf, std::size_t count) {
    std::size_t i = 0;
    for (; count - i >= 4; i += 4) {
        auto r = static_cast<uint32_t>(random_next());
        buf[i] = static_cast<uint8_t>(r);
        buf[i + 1] = static_cast<uint8_t>(r >> 8);
        buf[i + 2] = static_cast<uint8_t>(r >> 16);
        buf[i + 3] = static_cast<uint8_t>(r >> 24);
    }
    for (; i < count; ++i) buf[i] = static_cast<uint8_t>(random_next());
}

random_state random_get_state() {
    // The state the next draw starts from, seeded first if it is due.
    if (!stream.seeded) random_seed(make_seed());
    return {stream.s0, stream.s1};
}

void random_set_state(random_state st) {
    stream = {st.s0, st.s1, true};
}
