#include "qev/random.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "qev/hash.h"
#include "tsan_test.h"

namespace {

// A pair can be compared and printed by EXPECT_EQ, so a mismatch shows both words.
std::pair<uint64_t, uint64_t> words(random_state st) {
    return {st.s0, st.s1};
}

// Tests change the process-wide generator; put it back afterwards.
class RandomState : public ::testing::Test {
protected:
    void SetUp() override { saved_ = random_get_state(); }
    void TearDown() override { random_set_state(saved_); }
    random_state saved_{};
};

TEST_F(RandomState, OneStepFromKnownState) {
    random_set_state({1, 2});
    // The old s1 moves into s0, and the output is the sum of the new words: 2 + 0x800043 =
    // 0x800045.
    EXPECT_EQ(random_next(), 0x800045u);
    random_state st = random_get_state();
    EXPECT_EQ(st.s0, 2u);
    EXPECT_EQ(st.s1, 0x800043u);
}

TEST_F(RandomState, FillTakesOneStepPerWordAndPerTailByte) {
    struct Case {
        std::size_t bytes;
        // Seven bytes cost four steps, one for the word and three for the tail, while sixteen
        // bytes also cost four.
        int steps;
    } cases[] = {{0, 0}, {1, 1}, {3, 3}, {4, 1}, {5, 2}, {6, 3}, {7, 4}, {16, 4}};
    const random_state start{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};
    for (const Case& c : cases) {
        random_set_state(start);
        std::vector<uint64_t> outputs;
        for (int i = 0; i < c.steps; ++i) outputs.push_back(random_next());
        random_state after = random_get_state();

        // Words are stored least significant byte first, tail bytes take
        // the low byte of their own step.
        std::vector<uint8_t> expected;
        // The counter runs on from words to tail. For 6 bytes, output 0 gives four bytes and
        // outputs 1 and 2 give one each.
        std::size_t step = 0;
        for (std::size_t i = 0; i + 4 <= c.bytes; i += 4, ++step)
            for (int b = 0; b < 4; ++b) expected.push_back(static_cast<uint8_t>(outputs[step] >> (8 * b)));
        while (expected.size() < c.bytes) expected.push_back(static_cast<uint8_t>(outputs[step++]));

        random_set_state(start);
        // The extra byte is a guard that must still hold 0xEE afterwards, even when zero bytes are
        // requested.
        std::vector<uint8_t> buf(c.bytes + 1, 0xEE);
        random_fill(buf.data(), c.bytes);
        EXPECT_EQ(words(random_get_state()), words(after)) << c.bytes;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(c.bytes)), expected)
            << c.bytes;
        EXPECT_EQ(buf[c.bytes], 0xEE) << "wrote past " << c.bytes;
    }
}

TEST_F(RandomState, SeedingIsMixThenThirtyTwoDiscardedSteps) {
    for (uint64_t seed : {0ULL, 1ULL, 0x9E3779B97F4A7C15ULL, ~0ULL}) {
        // The sum wraps modulo 2^64 for large seeds such as ~0, which is well defined for unsigned
        // values.
        random_set_state({mix64(seed), mix64(seed + 0x9E3779B97F4A7C15ULL)});
        for (int i = 0; i < 32; ++i) random_next();
        random_state expected = random_get_state();

        random_seed(seed);
        EXPECT_EQ(words(random_get_state()), words(expected)) << seed;
    }
}

TEST_F(RandomState, SameSeedGivesSameSequence) {
    auto sequence = [](uint64_t seed) {
        // Reseeding on every call makes the sequences comparable although they share one
        // generator.
        random_seed(seed);
        std::vector<uint64_t> out;
        for (int i = 0; i < 8; ++i) out.push_back(random_next());
        return out;
    };
    EXPECT_EQ(sequence(42), sequence(42));
    EXPECT_NE(sequence(42), sequence(43));
}

TEST(RandomSeed, SeedsDifferBetweenCalls) {
    // The two calls follow each other at once, so a seed taken only from a clock in seconds would
    // usually fail.
    EXPECT_NE(make_seed(), make_seed());
}

// Each thread draws from its own stream: one set on this thread leaves
// another thread's alone, which is seeded at its first draw (not the
// fallback state every unseeded stream starts from), and two new threads
// draw different sequences.
TSAN_TEST(RandomStreams, EachThreadHasItsOwnSeededStream) {
    const random_state saved = random_get_state();
    random_set_state({1, 2});
    auto first_draws = [] {
        std::vector<uint64_t> out;
        std::thread t([&] {
            for (int i = 0; i < 4; ++i) out.push_back(random_next());
        });
        t.join();
        return out;
    };
    const std::vector<uint64_t> a = first_draws();
    const std::vector<uint64_t> b = first_draws();
    EXPECT_NE(a, b);
    EXPECT_NE(a[0], 0x800045u);  // what {1, 2} gives here
    std::vector<uint64_t> fallback;
    random_set_state({0x6A09E667F3BCC908ULL, 0xBB67AE8584CAA73BULL});
    for (int i = 0; i < 4; ++i) fallback.push_back(random_next());
    EXPECT_NE(a, fallback);
    EXPECT_NE(b, fallback);
    random_set_state({1, 2});
    EXPECT_EQ(random_next(), 0x800045u);
    random_set_state(saved);
}

}  // namespace
