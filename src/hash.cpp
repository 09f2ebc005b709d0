// Non-keyed hash family: one construction run as up to four lanes.
//
// A lane folds the message 8 bytes at a time through mix64, so one lane is
// a chain of dependent multiplications. The wider hashes run their lanes
// side by side in one pass over the data: the chains are independent, so
// the processor overlaps them and four lanes cost little more than one.
#include "qev/hash.h"

#include <cstring>

namespace {

uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

void store_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// The lanes differ only in the constant k subtracted before each mixing
// step: whole blocks first, then the complement, the remaining bytes one at
// a time, the complement again with the length, and a last mix.
uint64_t lane_tail(uint64_t h, const uint8_t* tail, uint32_t tail_len, uint32_t n, uint64_t k) {
    h = ~h;
    for (uint32_t i = 0; i < tail_len; ++i) h = mix64((tail[i] ^ h) - k);
    h = ~h ^ static_cast<uint64_t>(n);
    return mix64(h - k);
}

// Lanes k = 1..N over d[0..n), side by side; out[j] is lane j + 1.
template <int N>
void lanes(const uint8_t* d, uint32_t n, uint64_t (&out)[N]) {
    uint64_t h[N] = {};
    const uint32_t blocks_end = n & ~7u;
    for (uint32_t i = 0; i < blocks_end; i += 8) {
        const uint64_t v = load_le64(d + i);
        for (int j = 0; j < N; ++j) h[j] = mix64((v ^ h[j]) - static_cast<uint64_t>(j + 1));
    }
    for (int j = 0; j < N; ++j)
        out[j] = lane_tail(h[j], d + blocks_end, n - blocks_end, n, static_cast<uint64_t>(j + 1));
}

}  // namespace

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

uint64_t hash64(const void* data, uint32_t len) {
    uint64_t h[1];
    lanes<1>(static_cast<const uint8_t*>(data), len, h);
    return h[0];
}

// Every lane is computed before the first output byte is written, so the
// output may overwrite the input.
void hash128(uint8_t out[16], const void* data, uint32_t len) {
    uint64_t h[2];
    lanes<2>(static_cast<const uint8_t*>(data), len, h);
    store_be64(out, h[1]);
    store_be64(out + 8, h[0]);
}

void hash256(uint8_t out[32], const void* data, uint32_t len) {
    uint64_t h[4];
    lanes<4>(static_cast<const uint8_t*>(data), len, h);
    store_be64(out, h[3]);
    store_be64(out + 8, h[2]);
    store_be64(out + 16, h[1]);
    store_be64(out + 24, h[0]);
}

namespace {

// Completes a block begun by an earlier feed: the bytes it took.
uint32_t top_up(hash64_state& s, const uint8_t* d, uint32_t len) {
    if (!s.pending_len || !len) return 0;
    const uint32_t take = len < 8 - s.pending_len ? len : 8 - s.pending_len;
    std::memcpy(s.pending + s.pending_len, d, take);
    s.pending_len += take;
    s.total += take;
    if (s.pending_len == 8) {
        s.h = mix64((load_le64(s.pending) ^ s.h) - 1);
        s.pending_len = 0;
    }
    return take;
}

}  // namespace

void hash64_feed(hash64_state& s, const void* data, uint32_t len) {
    // An empty piece may come without bytes to point at.
    if (!len) return;
    const auto* d = static_cast<const uint8_t*>(data);
    const uint32_t took = top_up(s, d, len);
    d += took;
    len -= took;
    if (s.pending_len) return;
    s.total += len;
    const uint32_t blocks_end = len & ~7u;
    for (uint32_t i = 0; i < blocks_end; i += 8) s.h = mix64((load_le64(d + i) ^ s.h) - 1);
    std::memcpy(s.pending, d + blocks_end, len - blocks_end);
    s.pending_len = len - blocks_end;
}

void hash64_feed_each(hash64_state& a, const void* data_a, uint32_t len_a, hash64_state& b,
                      const void* data_b, uint32_t len_b) {
    const auto* da = static_cast<const uint8_t*>(data_a);
    const auto* db = static_cast<const uint8_t*>(data_b);
    // Each state first completes its own block; from there on both read
    // whole blocks, side by side for as long as both have some.
    const uint32_t at_a = top_up(a, da, len_a);
    const uint32_t at_b = top_up(b, db, len_b);
    uint32_t done = 0;
    if (!a.pending_len && !b.pending_len) {
        const uint32_t blocks_a = (len_a - at_a) / 8;
        const uint32_t blocks_b = (len_b - at_b) / 8;
        const uint32_t blocks = blocks_a < blocks_b ? blocks_a : blocks_b;
        uint64_t ha = a.h;
        uint64_t hb = b.h;
        for (uint32_t i = 0; i < blocks; ++i) {
            ha = mix64((load_le64(da + at_a + 8 * i) ^ ha) - 1);
            hb = mix64((load_le64(db + at_b + 8 * i) ^ hb) - 1);
        }
        a.h = ha;
        b.h = hb;
        done = 8 * blocks;
        a.total += done;
        b.total += done;
    }
    hash64_feed(a, da + at_a + done, len_a - at_a - done);
    hash64_feed(b, db + at_b + done, len_b - at_b - done);
}

void hash64_feed2(hash64_state& a, hash64_state& b, const void* data, uint32_t len) {
    hash64_feed_each(a, data, len, b, data, len);
}

uint64_t hash64_finish(const hash64_state& s) {
    return lane_tail(s.h, s.pending, s.pending_len, s.total, 1);
}

void hash64_finish2(const hash64_state& a, const hash64_state& b, uint64_t& out_a,
                    uint64_t& out_b) {
    // lane_tail of both, byte for byte side by side.
    uint64_t ha = ~a.h;
    uint64_t hb = ~b.h;
    const uint32_t both = a.pending_len < b.pending_len ? a.pending_len : b.pending_len;
    for (uint32_t i = 0; i < both; ++i) {
        ha = mix64((a.pending[i] ^ ha) - 1);
        hb = mix64((b.pending[i] ^ hb) - 1);
    }
    for (uint32_t i = both; i < a.pending_len; ++i) ha = mix64((a.pending[i] ^ ha) - 1);
    for (uint32_t i = both; i < b.pending_len; ++i) hb = mix64((b.pending[i] ^ hb) - 1);
    ha = ~ha ^ static_cast<uint64_t>(a.total);
    hb = ~hb ^ static_cast<uint64_t>(b.total);
    out_a = mix64(ha - 1);
    out_b = mix64(hb - 1);
}
