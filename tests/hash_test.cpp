#include "qev/hash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Spaces are dropped first so that digests can be grouped by lane; 32 digits then give 16 bytes.
// An odd last digit is ignored, and a pair that does not start as a number makes std::stoi throw.
std::vector<uint8_t> from_hex(std::string hex) {
    std::erase(hex, ' ');
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The first byte ends up in the top 8 bits, so the result does not depend on the host's byte
// order.
uint64_t load_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

TEST(Mix64, MatchesTheSplitMix64OutputFunction) {
    EXPECT_EQ(mix64(0), 0u);
    // First output of a SplitMix64 sequence seeded with 0.
    EXPECT_EQ(mix64(0x9E3779B97F4A7C15ULL), 0xE220A8397B1DCDAFULL);
}

TEST(Hash, KnownVectors) {
    struct Case {
        const char* input;
        uint64_t h64;
        const char* h128;  // empty: not checked
        const char* h256;
    } cases[] = {
        {"", 0xB4D055FCF2CBBD7BULL, "da26e52fa3730902 b4d055fcf2cbbd7b", ""},
        {"abc", 0x582B9DF2877CECC8ULL, "ddd72677a34de940 582b9df2877cecc8",
         "1e217c823e460b8a 3250f472071865d5 ddd72677a34de940 582b9df2877cecc8"},
        {"abcdefghij", 0x40E77309B55B9C5DULL, "", ""},
    };
    for (const Case& c : cases) {
        // strlen stops at the first NUL, so a vector with an embedded zero byte would need an
        // explicit length.
        auto len = static_cast<uint32_t>(std::strlen(c.input));
        EXPECT_EQ(hash64(c.input, len), c.h64) << c.input;
        if (*c.h128) {
            uint8_t out[16];
            hash128(out, c.input, len);
            EXPECT_EQ(std::vector<uint8_t>(out, out + 16), from_hex(c.h128)) << c.input;
        }
        if (*c.h256) {
            uint8_t out[32];
            hash256(out, c.input, len);
            EXPECT_EQ(std::vector<uint8_t>(out, out + 32), from_hex(c.h256)) << c.input;
        }
    }
}

// The wider hashes end in the narrower ones; across lengths around the
// 8-byte block boundary this pins the lane order and the tail handling.
TEST(Hash, WiderResultsEndInNarrowerOnes) {
    std::array<uint8_t, 25> data;
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint64_t> seen;
    // The bound is inclusive: lengths 0 to 25 cover empty input, up to three full blocks, and
    // every tail size from 1 to 7.
    for (uint32_t len = 0; len <= data.size(); ++len) {
        uint8_t h128[16], h256[32];
        hash128(h128, data.data(), len);
        hash256(h256, data.data(), len);
        uint64_t h64 = hash64(data.data(), len);
        EXPECT_EQ(load_be64(h128 + 8), h64) << len;
        EXPECT_EQ(std::memcmp(h256 + 16, h128, 16), 0) << len;
        EXPECT_NE(load_be64(h128), h64) << len;
        // Each length hashes a prefix of the same data, so equal values would mean the length or
        // tail was lost. The push comes after the loop, or a value would meet itself.
        for (uint64_t s : seen) EXPECT_NE(s, h64) << len;
        seen.push_back(h64);
    }
}

TEST(Hash, OutputMayBeTheInputBuffer) {
    uint8_t buf[32];
    for (std::size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
    struct Case {
        uint32_t len;
        // With 16 bytes in and wide output, the result also overwrites bytes beyond the input; 7
        // leaves only a partial block.
        bool wide;
    } cases[] = {{16, false}, {16, true}, {32, true}, {7, false}};
    for (const Case& c : cases) {
        uint8_t in_place[32], copy[32], expected[32];
        std::memcpy(in_place, buf, sizeof buf);
        std::memcpy(copy, buf, sizeof buf);
        if (c.wide) {
            hash256(expected, copy, c.len);
            hash256(in_place, in_place, c.len);
        } else {
            hash128(expected, copy, c.len);
            hash128(in_place, in_place, c.len);
        }
        // Only the bytes written are compared, since the rest of expected is uninitialized after
        // hash128.
        EXPECT_EQ(std::memcmp(in_place, expected, c.wide ? 32 : 16), 0) << c.len << (c.wide ? " wide" : "");
    }
}

}  // namespace

namespace {

// The incremental form gives hash64 of the pieces put together, however the
// message is cut: across block boundaries, into empty pieces, byte by byte.
TEST(Hash64State, AnyCutGivesTheValueOfTheWhole) {
    std::vector<uint8_t> msg(1100);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 131 + 7);
    for (uint32_t len : {0u, 1u, 7u, 8u, 9u, 24u, 38u, 1099u, 1100u}) {
        const uint64_t whole = hash64(msg.data(), len);
        for (uint32_t cut : {0u, 1u, 3u, 7u, 8u, 13u, 24u, 1000u}) {
            // Without this, len - cut would wrap: 7 - 8 becomes 4294967295 and the feed would run
            // far past msg.
            if (cut > len) continue;
            hash64_state s;
            hash64_feed(s, msg.data(), cut);
            hash64_feed(s, msg.data() + cut, 0);
            hash64_feed(s, msg.data() + cut, len - cut);
            EXPECT_EQ(hash64_finish(s), whole) << len << " cut at " << cut;
        }
        hash64_state bytes;
        // For len 0 nothing is fed, so a fresh state must finish to the hash of empty input.
        for (uint32_t i = 0; i < len; ++i) hash64_feed(bytes, msg.data() + i, 1);
        EXPECT_EQ(hash64_finish(bytes), whole) << len << " byte by byte";
    }
}

}  // namespace

namespace {

// Two messages that differ before a common part, each with its own head:
// feeding the common part to both states in one pass gives each the value
// of its whole message, whatever the heads' lengths (each state at its own
// point of a block) and the common part's length, the empty one included;
// so do the heads fed side by side and both finished side by side.
TEST(Hash64State, OnePassIntoTwoStatesGivesEachItsWhole) {
    std::mt19937 rng(0x5eed);
    auto random_bytes = [&rng](std::size_t n) {
        std::vector<uint8_t> v(n);
        for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
        return v;
    };
    for (int round = 0; round < 2000; ++round) {
        const std::size_t common_len = round < 20 ? static_cast<std::size_t>(round) : rng() % 2101;
        const std::vector<uint8_t> head_a = random_bytes(rng() % 72);
        const std::vector<uint8_t> head_b = random_bytes(rng() % 72);
        const std::vector<uint8_t> common = random_bytes(common_len);
        std::vector<uint8_t> whole_a = head_a;
        whole_a.insert(whole_a.end(), common.begin(), common.end());
        std::vector<uint8_t> whole_b = head_b;
        whole_b.insert(whole_b.end(), common.begin(), common.end());

        hash64_state a;
        hash64_state b;
        // The heads one after the other or side by side.
        if (round % 2) {
            hash64_feed_each(a, head_a.data(), static_cast<uint32_t>(head_a.size()), b, head_b.data(),
                             static_cast<uint32_t>(head_b.size()));
        } else {
            hash64_feed(a, head_a.data(), static_cast<uint32_t>(head_a.size()));
            hash64_feed(b, head_b.data(), static_cast<uint32_t>(head_b.size()));
        }
        hash64_feed2(a, b, common.data(), static_cast<uint32_t>(common.size()));
        uint64_t both_a = 0;
        uint64_t both_b = 0;
        hash64_finish2(a, b, both_a, both_b);
        const uint64_t expected_a = hash64(whole_a.data(), static_cast<uint32_t>(whole_a.size()));
        const uint64_t expected_b = hash64(whole_b.data(), static_cast<uint32_t>(whole_b.size()));
        ASSERT_EQ(hash64_finish(a), expected_a)
            << "heads " << head_a.size() << "/" << head_b.size() << " common " << common_len;
        ASSERT_EQ(hash64_finish(b), expected_b)
            << "heads " << head_a.size() << "/" << head_b.size() << " common " << common_len;
        ASSERT_EQ(both_a, expected_a) << "finished side by side";
        ASSERT_EQ(both_b, expected_b) << "finished side by side";
    }
}

}  // namespace
