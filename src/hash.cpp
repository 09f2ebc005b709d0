// Non-keyed hash family: one construction run as up to four lanes.
#include "qev/hash.h"

namespace {

uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void store_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Lane k of the construction; the lanes differ only in the constant
// subtracted before each mixing step.
uint64_t lane(const uint8_t* d, uint32_t n, uint64_t k) {
    uint64_t h = 0;
    uint32_t i = 0;
    for (; n - i >= 8; i += 8) h = mix64((load_le64(d + i) ^ h) - k);
    h = ~h;
    for (; i < n; ++i) h = mix64((d[i] ^ h) - k);
    h = ~h ^ static_cast<uint64_t>(n);
    return mix64(h - k);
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
    return lane(static_cast<const uint8_t*>(data), len, 1);
}

// Every lane is computed before the first output byte is written, so the
// output may overwrite the input.
void hash128(uint8_t out[16], const void* data, uint32_t len) {
    const auto* d = static_cast<const uint8_t*>(data);
    uint64_t h2 = lane(d, len, 2);
    uint64_t h1 = lane(d, len, 1);
    store_be64(out, h2);
    store_be64(out + 8, h1);
}

void hash256(uint8_t out[32], const void* data, uint32_t len) {
    const auto* d = static_cast<const uint8_t*>(data);
    uint64_t h4 = lane(d, len, 4);
    uint64_t h3 = lane(d, len, 3);
    uint64_t h2 = lane(d, len, 2);
    uint64_t h1 = lane(d, len, 1);
    store_be64(out, h4);
    store_be64(out + 8, h3);
    store_be64(out + 16, h2);
    store_be64(out + 24, h1);
}
