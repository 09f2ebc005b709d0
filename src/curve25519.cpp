// X25519: the Montgomery ladder over GF(2^255 - 19).
//
// Field elements are five 51-bit limbs, little-endian by limb. After every
// operation each limb is below 2^51 plus a small carry ("tight"), which keeps
// all products of the multiplication inside 128 bits and lets subtraction add
// 2p without any limb going negative. Nothing branches on or indexes by
// secret data: the conditional swap is done with masks.
#include "qev/curve25519.h"

#include <cstring>

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t MASK51 = (uint64_t{1} << 51) - 1;

struct fe {
    uint64_t v[5];
};

uint64_t load_le64(const uint8_t* p) {
    uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
    return r;
}

void store_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Limbs start at bits 0, 51, 102, 153 and 204; bit 255 falls outside the
// last mask and is thereby ignored.
fe fe_from_bytes(const uint8_t s[32]) {
    fe h;
    h.v[0] = load_le64(s) & MASK51;
    h.v[1] = (load_le64(s + 6) >> 3) & MASK51;
    h.v[2] = (load_le64(s + 12) >> 6) & MASK51;
    h.v[3] = (load_le64(s + 19) >> 1) & MASK51;
    h.v[4] = (load_le64(s + 24) >> 12) & MASK51;
    return h;
}

// One carry pass; 2^255 = 19 (mod p) folds the top carry back into limb 0.
fe fe_carry(fe h) {
    uint64_t c;
    c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
    c = h.v[1] >> 51; h.v[1] &= MASK51; h.v[2] += c;
    c = h.v[2] >> 51; h.v[2] &= MASK51; h.v[3] += c;
    c = h.v[3] >> 51; h.v[3] &= MASK51; h.v[4] += c;
    c = h.v[4] >> 51; h.v[4] &= MASK51; h.v[0] += c * 19;
    return h;
}

fe fe_add(const fe& a, const fe& b) {
    fe h;
    for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
    return fe_carry(h);
}

// a - b + 2p; with tight b no limb can go below zero.
fe fe_sub(const fe& a, const fe& b) {
    fe h;
    h.v[0] = a.v[0] + 0xFFFFFFFFFFFDAULL - b.v[0];
    for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + 0xFFFFFFFFFFFFEULL - b.v[i];
    return fe_carry(h);
}

// Carries five 128-bit column sums down to tight 64-bit limbs.
fe fe_reduce_wide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
    fe h;
    t1 += t0 >> 51; h.v[0] = static_cast<uint64_t>(t0) & MASK51;
    t2 += t1 >> 51; h.v[1] = static_cast<uint64_t>(t1) & MASK51;
    t3 += t2 >> 51; h.v[2] = static_cast<uint64_t>(t2) & MASK51;
    t4 += t3 >> 51; h.v[3] = static_cast<uint64_t>(t3) & MASK51;
    h.v[4] = static_cast<uint64_t>(t4) & MASK51;
    const u128 x = static_cast<u128>(h.v[0]) + static_cast<u128>(static_cast<uint64_t>(t4 >> 51)) * 19;
    h.v[0] = static_cast<uint64_t>(x) & MASK51;
    h.v[1] += static_cast<uint64_t>(x >> 51);
    return h;
}

fe fe_mul(const fe& a, const fe& b) {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
    auto m = [](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; };
    const u128 t0 = m(a0, b0) + m(a1, b4_19) + m(a2, b3_19) + m(a3, b2_19) + m(a4, b1_19);
    const u128 t1 = m(a0, b1) + m(a1, b0) + m(a2, b4_19) + m(a3, b3_19) + m(a4, b2_19);
    const u128 t2 = m(a0, b2) + m(a1, b1) + m(a2, b0) + m(a3, b4_19) + m(a4, b3_19);
    const u128 t3 = m(a0, b3) + m(a1, b2) + m(a2, b1) + m(a3, b0) + m(a4, b4_19);
    const u128 t4 = m(a0, b4) + m(a1, b3) + m(a2, b2) + m(a3, b1) + m(a4, b0);
    return fe_reduce_wide(t0, t1, t2, t3, t4);
}

fe fe_sq(const fe& a) {
    return fe_mul(a, a);
}

fe fe_sq_n(fe a, int n) {
    for (int i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

fe fe_mul_small(const fe& a, uint32_t k) {
    return fe_reduce_wide(static_cast<u128>(a.v[0]) * k, static_cast<u128>(a.v[1]) * k,
                          static_cast<u128>(a.v[2]) * k, static_cast<u128>(a.v[3]) * k,
                          static_cast<u128>(a.v[4]) * k);
}

// z^(p-2) = z^(2^255 - 21), the inverse by Fermat; 0 maps to 0.
fe fe_invert(const fe& z) {
    const fe z2 = fe_sq(z);
    const fe z9 = fe_mul(fe_sq_n(z2, 2), z);
    const fe z11 = fe_mul(z9, z2);
    const fe z_5_0 = fe_mul(fe_sq(z11), z9);              // z^(2^5 - 1)
    const fe z_10_0 = fe_mul(fe_sq_n(z_5_0, 5), z_5_0);     // z^(2^10 - 1)
    const fe z_20_0 = fe_mul(fe_sq_n(z_10_0, 10), z_10_0);
    const fe z_40_0 = fe_mul(fe_sq_n(z_20_0, 20), z_20_0);
    const fe z_50_0 = fe_mul(fe_sq_n(z_40_0, 10), z_10_0);
    const fe z_100_0 = fe_mul(fe_sq_n(z_50_0, 50), z_50_0);
    const fe z_200_0 = fe_mul(fe_sq_n(z_100_0, 100), z_100_0);
    const fe z_250_0 = fe_mul(fe_sq_n(z_200_0, 50), z_50_0);
    return fe_mul(fe_sq_n(z_250_0, 5), z11);               // z^(2^255 - 32 + 11)
}

// The unique representative below p, little-endian.
void fe_to_bytes(uint8_t out[32], const fe& f) {
    fe h = fe_carry(fe_carry(f));
    // The value is now below 2^255 + 19, so subtracting p at most once gives
    // the canonical form: q = 1 exactly when value + 19 reaches 2^255.
    uint64_t q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    h.v[0] += 19 * q;
    uint64_t c;
    c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
    c = h.v[1] >> 51; h.v[1] &= MASK51; h.v[2] += c;
    c = h.v[2] >> 51; h.v[2] &= MASK51; h.v[3] += c;
    c = h.v[3] >> 51; h.v[3] &= MASK51; h.v[4] += c;
    h.v[4] &= MASK51;  // drops the 2^255 of the subtracted p

    store_le64(out + 0, h.v[0] | (h.v[1] << 51));
    store_le64(out + 8, (h.v[1] >> 13) | (h.v[2] << 38));
    store_le64(out + 16, (h.v[2] >> 26) | (h.v[3] << 25));
    store_le64(out + 24, (h.v[3] >> 39) | (h.v[4] << 12));
}

// Swaps a and b when swap is 1, leaves them when it is 0, without a branch.
void fe_cswap(fe& a, fe& b, uint64_t swap) {
    const uint64_t mask = 0 - swap;
    for (int i = 0; i < 5; ++i) {
        const uint64_t x = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= x;
        b.v[i] ^= x;
    }
}

}  // namespace

void x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    uint8_t k[32];
    std::memcpy(k, scalar, sizeof k);
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;

    const fe x1 = fe_from_bytes(u);
    fe x2 = {{1, 0, 0, 0, 0}};
    fe z2 = {{0, 0, 0, 0, 0}};
    fe x3 = x1;
    fe z3 = {{1, 0, 0, 0, 0}};
    uint64_t swap = 0;

    // (486662 - 2) / 4, from the curve's Montgomery coefficient.
    constexpr uint32_t A24 = 121665;

    for (int t = 254; t >= 0; --t) {
        const uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = bit;

        const fe a = fe_add(x2, z2);
        const fe aa = fe_sq(a);
        const fe b = fe_sub(x2, z2);
        const fe bb = fe_sq(b);
        const fe e = fe_sub(aa, bb);
        const fe c = fe_add(x3, z3);
        const fe d = fe_sub(x3, z3);
        const fe da = fe_mul(d, a);
        const fe cb = fe_mul(c, b);
        x3 = fe_sq(fe_add(da, cb));
        z3 = fe_mul(x1, fe_sq(fe_sub(da, cb)));
        x2 = fe_mul(aa, bb);
        z2 = fe_mul(e, fe_add(aa, fe_mul_small(e, A24)));
    }
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);

    fe_to_bytes(out, fe_mul(x2, fe_invert(z2)));
}
