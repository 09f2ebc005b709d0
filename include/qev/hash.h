// Non-keyed hash family: 64, 128 and 256 bits of one construction.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t mix64(uint64_t x);
uint64_t hash64(const void* data, uint32_t len);
// The output may be the input buffer itself.
void hash128(uint8_t out[16], const void* data, uint32_t len);
void hash256(uint8_t out[32], const void* data, uint32_t len);
