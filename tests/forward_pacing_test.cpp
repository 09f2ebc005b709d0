// The pacing of registrations passed on to the federation: a bucket per
// supernode, over-budget forwards queued in order and sent as the bucket
// refills, the queue's bound, and a supernode gone meanwhile. The clock is
// injected.
#include "qev/forward_pacing.h"

#include <gtest/gtest.h>

#include <vector>

#include "handler_test.h"
#include "qev/send.h"

namespace {

constexpr int64_t NOW = 1700000000;
int64_t fake_ns = 0;
int64_t fake_clock() { return fake_ns; }
constexpr int64_t MS = 1'000'000;

class ForwardPacing : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        fake_ns = 1'000'000'000;
        forward_pacing_configure(ctx, fake_clock, 1000, 3);  // a forward a millisecond, three at once
        add_peer_at(ctx.federation->edges, {0x02, 0, 0, 0, 0, 1}, first, NOW);
        add_peer_at(ctx.federation->edges, {0x02, 0, 0, 0, 0, 2}, second, NOW);
    }

    // Forward number n, as forward_to_federation passes it on.
    void forward(uint16_t n) {
        std::vector<uint8_t> d(40, 0);
        d[0] = static_cast<uint8_t>(n >> 8);
        d[1] = static_cast<uint8_t>(n);
        try_broadcast(ctx, nullptr, ctx.own_mac, false, d.data(), d.size(), NOW, relayed::to_supernode_registration);
    }
    // The numbers of the forwards waiting at `at`, in order of arrival.
    static std::vector<uint16_t> arrived(loopback_endpoint& at) {
        std::vector<uint16_t> numbers;
        for (const std::vector<uint8_t>& d : at.drain()) numbers.push_back(static_cast<uint16_t>(d[0] << 8 | d[1]));
        return numbers;
    }
    uint64_t sent() const { return ctx.counters.relayed[static_cast<std::size_t>(relayed::to_supernode_registration)]; }

    loopback_endpoint first;
    loopback_endpoint second;
};

// A full bucket lets three go at once to each supernode; the rest wait in
// order and leave one a millisecond; the loop is told while any wait.
TEST_F(ForwardPacing, OverTheBudgetForwardsWaitInOrderForTheBucket) {
    for (uint16_t n = 0; n < 6; ++n) forward(n);
    for (loopback_endpoint* at : {&first, &second}) EXPECT_EQ(arrived(*at), (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(forward_pacing_counted(ctx).paced, 6u);
    EXPECT_TRUE(forward_pacing_waiting(ctx));

    EXPECT_TRUE(forward_pacing_pass(ctx));  // no time has passed: nothing
    EXPECT_TRUE(first.silent());
    fake_ns += MS;
    EXPECT_TRUE(forward_pacing_pass(ctx));
    for (loopback_endpoint* at : {&first, &second}) EXPECT_EQ(arrived(*at), (std::vector<uint16_t>{3}));
    fake_ns += 10 * MS;
    EXPECT_FALSE(forward_pacing_pass(ctx));
    for (loopback_endpoint* at : {&first, &second}) EXPECT_EQ(arrived(*at), (std::vector<uint16_t>{4, 5}));
    EXPECT_FALSE(forward_pacing_waiting(ctx));
    EXPECT_EQ(sent(), 12u);
    EXPECT_EQ(forward_pacing_counted(ctx).unpaced, 0u);

    // Once the bucket has refilled, three go at once again.
    fake_ns += 3 * MS;
    for (uint16_t n = 6; n < 9; ++n) forward(n);
    EXPECT_EQ(arrived(first), (std::vector<uint16_t>{6, 7, 8}));
    EXPECT_FALSE(forward_pacing_waiting(ctx));
}

// At the queue's bound the oldest waiting forward leaves at once, out of
// pace, so that none is dropped; each is counted. Later ones keep their
// order behind it.
TEST_F(ForwardPacing, AFullQueueSendsItsOldestAtOnce) {
    ctx.federation->edges.erase(ctx.federation->edges.find(std::string_view("\x02\0\0\0\0\x02", 6)));
    for (uint16_t n = 0; n < 3 + FORWARD_QUEUE_MAX + 2; ++n) {
        forward(n);
        if (n % 64 == 0) first.drain();  // the socket's buffer is not what is tested
    }
    first.drain();
    EXPECT_EQ(forward_pacing_counted(ctx).unpaced, 2u);
    EXPECT_EQ(sent(), 3u + 2u);
    // The rest leaves in order, a millisecond each (bounded: 3 s of clock).
    std::vector<uint16_t> later;
    for (int step = 0; step < 3000 && forward_pacing_waiting(ctx); ++step) {
        fake_ns += MS;
        forward_pacing_pass(ctx);
        for (uint16_t n : arrived(first)) later.push_back(n);
    }
    ASSERT_EQ(later.size(), FORWARD_QUEUE_MAX);
    for (std::size_t i = 0; i < later.size(); ++i) EXPECT_EQ(later[i], 5 + i) << i;
}

// Forwards queued for a supernode that is gone when their turn comes are
// dropped and counted; the other supernode still gets its own.
TEST_F(ForwardPacing, ASupernodeGoneMeanwhileGetsNothing) {
    for (uint16_t n = 0; n < 5; ++n) forward(n);
    arrived(first);
    arrived(second);
    ctx.federation->edges.erase(ctx.federation->edges.find(std::string_view("\x02\0\0\0\0\x01", 6)));
    fake_ns += 10 * MS;
    EXPECT_FALSE(forward_pacing_pass(ctx));
    EXPECT_TRUE(first.silent());
    EXPECT_EQ(arrived(second), (std::vector<uint16_t>{3, 4}));
    EXPECT_EQ(forward_pacing_counted(ctx).abandoned, 2u);
}

}  // namespace
