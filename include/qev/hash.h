// Non-keyed hash family: 64, 128 and 256 bits of one construction.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t mix64(uint64_t x);
uint64_t hash64(const void* data, uint32_t len);
// The output may be the input buffer itself.
void hash128(uint8_t out[16], const void* data, uint32_t len);
void hash256(uint8_t out[32], const void* data, uint32_t len);

// hash64 of a message that lies in pieces (a header in a scratch buffer, the
// payload where it arrived): the same value as hash64 over the pieces put
// together, without putting them together.
struct hash64_state {
    uint64_t h = 0;
    uint32_t total = 0;         // bytes fed so far
    uint8_t pending[8] = {};    // bytes of a block not yet complete
    uint32_t pending_len = 0;
};
void hash64_feed(hash64_state& s, const void* data, uint32_t len);
uint64_t hash64_finish(const hash64_state& s);
// hash64_feed of the same bytes into two states, in one pass: the two chains
// of multiplications are independent, so the processor runs them side by
// side and the second costs little more than its loads. The states may be
// at different points of their blocks (the messages differ before `data`).
void hash64_feed2(hash64_state& a, hash64_state& b, const void* data, uint32_t len);
// hash64_feed of different bytes into two states, side by side as long as
// both have whole blocks.
void hash64_feed_each(hash64_state& a, const void* data_a, uint32_t len_a, hash64_state& b,
                      const void* data_b, uint32_t len_b);
// hash64_finish of two states, side by side.
void hash64_finish2(const hash64_state& a, const hash64_state& b, uint64_t& out_a,
                    uint64_t& out_b);
