// The pseudo-random generator (xorshift128+): each thread draws from a
// stream of its own, seeded from make_seed at the thread's first draw (or
// by random_seed / random_set_state on that thread before it).
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t make_seed();
void random_seed(uint64_t seed);
uint64_t random_next();
void random_fill(uint8_t* buf, std::size_t count);

// Direct access to the calling thread's state, for tests.
struct random_state {
    uint64_t s0;
    uint64_t s1;
};
random_state random_get_state();
void random_set_state(random_state st);
