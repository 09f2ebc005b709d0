// Speck128/128 and its counter-mode stream for headers.
#pragma once

#include <cstdint>

struct speck_key_schedule {
    uint64_t round_keys[32] = {};
    uint32_t key_bits = 0;
};

void speck_key_setup(speck_key_schedule& ks, const uint8_t key[16]);
void speck_block_encrypt(uint8_t block[16], const speck_key_schedule& ks);
void speck_block_decrypt(uint8_t block[16], const speck_key_schedule& ks);
// out may equal in; iv is not changed.
void speck_stream(uint8_t* out, const uint8_t* in, uint64_t count, const uint8_t iv[16],
                  const speck_key_schedule& ks);
// The first `blocks` (1 to STREAM_AND_DECRYPT_MAX) 16-byte blocks of
// speck_stream's key stream for `iv` into `stream`, and `block` decrypted
// under block_ks, in one pass: independent chains of rounds side by side.
// iv is read before block is written, so they may be the same bytes.
constexpr int STREAM_AND_DECRYPT_MAX = 3;
void speck_stream_and_decrypt(uint8_t* stream, int blocks, const uint8_t iv[16],
                              const speck_key_schedule& ks, uint8_t block[16],
                              const speck_key_schedule& block_ks);
