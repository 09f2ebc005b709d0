// Speck128/128: 64-bit words, 32 rounds; little-endian byte order for keys
// and blocks (bytes 0-7 are the first word).
#include "qev/block_cipher.h"

#include <cstring>

namespace {

// Expands a 16-byte key into 32 round keys, then uses them to encrypt or decrypt single blocks in
// place, or to XOR data of any length with a keystream. speck_key_setup must fill the schedule
// first; the other calls only read it. The stream runs the cipher forward only, so the same call
// with the same key and iv both encrypts and decrypts.
constexpr int SPECK_ROUNDS = 32;

// r must be 1 to 63, since 0 would shift a 64-bit word by 64, which is undefined.
inline uint64_t ror(uint64_t x, int r) {
    return (x >> r) | (x << (64 - r));
}
inline uint64_t rol(uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}
inline uint64_t load_le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline void store_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

inline void encrypt_words(uint64_t& y, uint64_t& x, const speck_key_schedule& ks) {
    for (int i = 0; i < SPECK_ROUNDS; ++i) {
        x = (ror(x, 8) + y) ^ ks.round_keys[i];
        y = rol(y, 3) ^ x;
    }
}

}  // namespace

void speck_key_setup(speck_key_schedule& ks, const uint8_t key[16]) {
    uint64_t k = load_le(key);
    uint64_t l = load_le(key + 8);
    for (int i = 0; i < SPECK_ROUNDS; ++i) {
        // Stored before the update, so round 0 uses the key's first word unchanged.
        ks.round_keys[i] = k;
        l = (k + ror(l, 8)) ^ static_cast<uint64_t>(i);
        k = rol(k, 3) ^ l;
    }
    ks.key_bits = 128;
}

void speck_block_encrypt(uint8_t block[16], const speck_key_schedule& ks) {
    uint64_t y = load_le(block);
    uint64_t x = load_le(block + 8);
    encrypt_words(y, x, ks);
    store_le(block, y);
    store_le(block + 8, x);
}

void speck_block_decrypt(uint8_t block[16], const speck_key_schedule& ks) {
    uint64_t y = load_le(block);
    uint64_t x = load_le(block + 8);
    for (int i = SPECK_ROUNDS - 1; i >= 0; --i) {
        // Encryption changed y last, using the new x, so y must be restored before x.
        y = ror(y ^ x, 3);
        x = rol((x ^ ks.round_keys[i]) - y, 8);
    }
    store_le(block, y);
    store_le(block + 8, x);
}

namespace {

// The key stream of N consecutive counter blocks, their rounds side by
// side: one block is a chain of 32 dependent rounds, N blocks are N
// independent chains that the processor overlaps. With Decrypt, `block` is
// decrypted under block_ks beside them, its round keys last first.
template <int N, bool Decrypt>
void key_stream(uint8_t* stream, uint64_t counter, uint64_t fixed, const speck_key_schedule& ks,
                uint8_t* block = nullptr, const speck_key_schedule* block_ks = nullptr) {
    uint64_t y[N];
    uint64_t x[N];
    for (int j = 0; j < N; ++j) {
        y[j] = counter + static_cast<uint64_t>(j);
        x[j] = fixed;
    }
    uint64_t by = 0;
    uint64_t bx = 0;
    if constexpr (Decrypt) {
        by = load_le(block);
        bx = load_le(block + 8);
    }
    for (int i = 0; i < SPECK_ROUNDS; ++i) {
        const uint64_t k = ks.round_keys[i];
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j) {
            x[j] = (ror(x[j], 8) + y[j]) ^ k;
            y[j] = rol(y[j], 3) ^ x[j];
        }
        if constexpr (Decrypt) {
            by = ror(by ^ bx, 3);
            bx = rol((bx ^ block_ks->round_keys[SPECK_ROUNDS - 1 - i]) - by, 8);
        }
    }
    for (int j = 0; j < N; ++j) {
        store_le(stream + 16 * j, y[j]);
        store_le(stream + 16 * j + 8, x[j]);
    }
    if constexpr (Decrypt) {
        store_le(block, by);
        store_le(block + 8, bx);
    }
}

// Up to N blocks of the stream applied to in, into out: the bytes done.
template <int N>
uint64_t stream_blocks(uint8_t* out, const uint8_t* in, uint64_t count, uint64_t counter,
                       uint64_t fixed, const speck_key_schedule& ks) {
    uint8_t stream[16 * N];
    key_stream<N, false>(stream, counter, fixed, ks);
    const uint64_t n = count < sizeof stream ? count : sizeof stream;
    for (uint64_t i = 0; i < n; ++i) out[i] = in[i] ^ stream[i];
    return n;
}

}  // namespace

void speck_stream_and_decrypt(uint8_t* stream, int blocks, const uint8_t iv[16],
                              const speck_key_schedule& ks, uint8_t block[16],
                              const speck_key_schedule& block_ks) {
    // Both IV words are read before the block, which may be the IV, is written.
    const uint64_t counter = load_le(iv);
    const uint64_t fixed = load_le(iv + 8);
    if (blocks <= 1) key_stream<1, true>(stream, counter, fixed, ks, block, &block_ks);
    else if (blocks == 2) key_stream<2, true>(stream, counter, fixed, ks, block, &block_ks);
    else key_stream<3, true>(stream, counter, fixed, ks, block, &block_ks);
}

void speck_stream(uint8_t* out, const uint8_t* in, uint64_t count, const uint8_t iv[16],
                  const speck_key_schedule& ks) {
    uint64_t counter = load_le(iv);
    const uint64_t fixed = load_le(iv + 8);
    // A header's stream is two or three blocks: they go together.
    while (count > 0) {
        const uint64_t n = count > 32   ? stream_blocks<4>(out, in, count, counter, fixed, ks)
                           : count > 16 ? stream_blocks<2>(out, in, count, counter, fixed, ks)
                                        : stream_blocks<1>(out, in, count, counter, fixed, ks);
        out += n;
        in += n;
        count -= n;
        counter += (n + 15) / 16;
    }
}
