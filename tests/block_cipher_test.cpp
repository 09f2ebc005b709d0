#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "qev/block_cipher.h"

namespace {

speck_key_schedule test_key() {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    speck_key_schedule ks;
    speck_key_setup(ks, key);
    return ks;
}

}  // namespace

TEST(Speck, PublishedVectorEncryptsAndDecrypts) {
    const speck_key_schedule ks = test_key();
    EXPECT_EQ(ks.key_bits, 128u);
    uint8_t block[16] = {0x20, 0x6d, 0x61, 0x64, 0x65, 0x20, 0x69, 0x74,
                         0x20, 0x65, 0x71, 0x75, 0x69, 0x76, 0x61, 0x6c};
    const uint8_t plain[16] = {0x20, 0x6d, 0x61, 0x64, 0x65, 0x20, 0x69, 0x74,
                               0x20, 0x65, 0x71, 0x75, 0x69, 0x76, 0x61, 0x6c};
    const uint8_t cipher[16] = {0x18, 0x0d, 0x57, 0x5c, 0xdf, 0xfe, 0x60, 0x78,
                                0x65, 0x32, 0x78, 0x79, 0x51, 0x98, 0x5d, 0xa6};
    // Both calls work in place, so decryption starts from the ciphertext left in block.
    speck_block_encrypt(block, ks);
    EXPECT_EQ(0, std::memcmp(block, cipher, 16));
    speck_block_decrypt(block, ks);
    EXPECT_EQ(0, std::memcmp(block, plain, 16));
}

TEST(Speck, StreamIsCounterModeOverTheIv) {
    const speck_key_schedule ks = test_key();
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xf0 + i);
    // Blocks 0 and 1 of the key stream: the IV, and the IV with its first
    // 8 bytes (little-endian) plus one.
    uint8_t b0[16], b1[16];
    std::memcpy(b0, iv, 16);
    std::memcpy(b1, iv, 16);
    // Byte 0 goes from 0xf0 to 0xf1 with no carry, so bumping one byte equals the 64-bit
    // increment.
    b1[0] = static_cast<uint8_t>(b1[0] + 1);
    speck_block_encrypt(b0, ks);
    speck_block_encrypt(b1, ks);

    // XOR with zeros leaves the bare key stream in the output. Lengths 4 and 20 cover a lone
    // partial block and a full block plus 4 bytes.
    uint8_t zeros[20] = {};
    uint8_t out[20];
    speck_stream(out, zeros, 4, iv, ks);
    EXPECT_EQ(0, std::memcmp(out, b0, 4));
    speck_stream(out, zeros, 20, iv, ks);
    EXPECT_EQ(0, std::memcmp(out, b0, 16));
    EXPECT_EQ(0, std::memcmp(out + 16, b1, 4));

    // The counter wraps within bytes 0-7 and never carries into bytes 8-15.
    uint8_t wrap_iv[16];
    std::memset(wrap_iv, 0xff, 8);
    std::memcpy(wrap_iv + 8, iv + 8, 8);
    uint8_t wrapped[16];
    // Eight 0xff bytes plus one give eight zeros; a carry would turn byte 8 from 0xf8 into 0xf9.
    std::memset(wrapped, 0, 8);
    std::memcpy(wrapped + 8, iv + 8, 8);
    speck_block_encrypt(wrapped, ks);
    uint8_t out2[32] = {};
    uint8_t zeros32[32] = {};
    speck_stream(out2, zeros32, 32, wrap_iv, ks);
    EXPECT_EQ(0, std::memcmp(out2 + 16, wrapped, 16));

    // In place, twice, restores the input; the IV stays as it was.
    uint8_t data[37];
    // 37 bytes make two full blocks and a 5-byte tail.
    for (int i = 0; i < 37; ++i) data[i] = static_cast<uint8_t>(i * 7);
    uint8_t copy[37];
    std::memcpy(copy, data, 37);
    uint8_t iv_copy[16];
    std::memcpy(iv_copy, iv, 16);
    speck_stream(data, data, 37, iv, ks);
    EXPECT_NE(0, std::memcmp(data, copy, 37));
    speck_stream(data, data, 37, iv, ks);
    EXPECT_EQ(0, std::memcmp(data, copy, 37));
    EXPECT_EQ(0, std::memcmp(iv, iv_copy, 16));
}

// The stream, however many blocks it computes at once, is block after block
// of the counter's encryption: every length up to a few blocks, from IVs
// whose counter is about to wrap and from ordinary ones.
TEST(Speck, StreamEqualsBlockByBlockCounterMode) {
    std::mt19937_64 rng(0xC0FFEE);
    for (int round = 0; round < 40; ++round) {
        uint8_t key[16];
        for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
        speck_key_schedule ks;
        speck_key_setup(ks, key);
        uint8_t iv[16];
        for (uint8_t& b : iv) b = static_cast<uint8_t>(rng());
        if (round % 2) std::memset(iv, 0xff, 7);  // the counter wraps within a few blocks
        for (std::size_t len = 0; len <= 100; ++len) {
            std::vector<uint8_t> in(len);
            for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
            std::vector<uint8_t> expected = in;
            uint64_t counter = 0;
            for (int i = 7; i >= 0; --i) counter = (counter << 8) | iv[i];
            for (std::size_t at = 0; at < len; at += 16, ++counter) {
                uint8_t block[16];
                for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(counter >> (8 * i));
                std::memcpy(block + 8, iv + 8, 8);
                speck_block_encrypt(block, ks);
                for (std::size_t i = 0; i < 16 && at + i < len; ++i) expected[at + i] ^= block[i];
            }
            std::vector<uint8_t> out(len);
            speck_stream(out.data(), in.data(), len, iv, ks);
            ASSERT_EQ(out, expected) << "round " << round << " length " << len;
        }
    }
}

// The stream's first blocks and a block's decryption in one pass give what
// the stream and the decryption give one after the other, also when the
// block decrypted is the IV itself.
TEST(Speck, StreamAndDecryptInOnePassAgreeWithEachAlone) {
    std::mt19937_64 rng(0xB10C);
    for (int round = 0; round < 30; ++round) {
        uint8_t key[16];
        uint8_t key2[16];
        for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
        for (uint8_t& b : key2) b = static_cast<uint8_t>(rng());
        speck_key_schedule ks;
        speck_key_schedule block_ks;
        speck_key_setup(ks, key);
        speck_key_setup(block_ks, key2);
        uint8_t iv[16];
        for (uint8_t& b : iv) b = static_cast<uint8_t>(rng());
        if (round % 3 == 0) std::memset(iv, 0xff, 8);
        for (int blocks = 1; blocks <= STREAM_AND_DECRYPT_MAX; ++blocks) {
            uint8_t zeros[16 * STREAM_AND_DECRYPT_MAX] = {};
            uint8_t expected_stream[16 * STREAM_AND_DECRYPT_MAX];
            speck_stream(expected_stream, zeros, 16 * static_cast<uint64_t>(blocks), iv, ks);
            uint8_t expected_block[16];
            std::memcpy(expected_block, iv, 16);
            speck_block_decrypt(expected_block, block_ks);

            uint8_t stream[16 * STREAM_AND_DECRYPT_MAX];
            uint8_t block[16];
            std::memcpy(block, iv, 16);
            speck_stream_and_decrypt(stream, blocks, block, ks, block, block_ks);  // iv and block alias
            EXPECT_EQ(0, std::memcmp(stream, expected_stream, 16 * static_cast<std::size_t>(blocks))) << blocks;
            EXPECT_EQ(0, std::memcmp(block, expected_block, 16)) << blocks;
        }
    }
}
