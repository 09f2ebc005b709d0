// The accounting of the fedscale load tool: a figure it prints is only as
// honest as these rules (where an edge lives, when it sends, which window or
// bin a frame counts in, what counts as delivered).
#include "fedscale/plan.h"

#include <gtest/gtest.h>

#include <set>

namespace {

fedscale_plan small_plan(uint32_t supernodes) {
    fedscale_plan p;
    p.supernodes = supernodes;
    p.edges = 100;
    p.pairs = 20;
    p.rate = 10;
    p.interval = 20;
    p.settle = 10;
    p.windows = 2;
    p.window = 5;
    p.move_after = 5;
    p.move_rate = 100;
    return p;
}

TEST(FedscalePlan, EveryPairJoinsTwoSupernodesAndTheMoverMovesOnce) {
    for (const uint32_t n : {2u, 3u, 5u, 20u}) {
        fedscale_plan p = small_plan(n);
        p.pairs = 50;
        std::set<std::pair<uint32_t, uint32_t>> joined;
        for (uint32_t e = 0; e < 2 * p.pairs; e += 2) {
            const uint32_t a = home_of(p, e, 0), b = home_of(p, e + 1, 0);
            ASSERT_LT(a, n);
            ASSERT_LT(b, n);
            EXPECT_NE(a, b) << "pair " << e / 2 << " of " << n << " supernodes";
            joined.insert({a, b});
        }
        // The pairs join a supernode with more than its next one.
        if (n >= 3) {
            EXPECT_GT(joined.size(), n) << n << " supernodes";
        }
    }
    const fedscale_plan p = small_plan(5);
    const double move_at = plan_times(p).move_at;
    EXPECT_EQ(home_of(p, p.edges, move_at - 0.01), 0u);
    EXPECT_EQ(home_of(p, p.edges, move_at), 1u);
    EXPECT_EQ(home_of(p, p.edges + 1, move_at), 2u);
    EXPECT_EQ(simulated_edges(p), p.edges + 2);
    EXPECT_EQ(simulated_edges(small_plan(2)), 100u) << "no move without a third supernode";
}

TEST(FedscalePlan, MacsNameTheRunsEdgesOnly) {
    const fedscale_plan p = small_plan(5);
    uint32_t edge = 0;
    for (const uint32_t e : {0u, 1u, 99u, 100u, 101u}) {
        ASSERT_TRUE(edge_of_mac(p, mac_of(e), edge));
        EXPECT_EQ(edge, e);
    }
    EXPECT_FALSE(edge_of_mac(p, mac_of(102), edge));
    EXPECT_FALSE(edge_of_mac(p, {0x02, 0xfd, 0, 0, 0, 1}, edge));
}

TEST(FedscalePlan, PacedEventsComeEvenlyAndEachItemOncePerPeriod) {
    const paced regs{0, 20, 1000, 0};
    EXPECT_EQ(regs.due(-0.001), 0u);
    EXPECT_EQ(regs.due(0), 1u);
    EXPECT_EQ(regs.due(10), 501u);
    EXPECT_EQ(regs.due(19.999), 1000u);
    EXPECT_EQ(regs.due(20), 1001u) << "item 0 again, one period later";
    const paced late{21, 0.1, 40, 0};
    EXPECT_EQ(late.due(20.9), 0u);
    EXPECT_EQ(late.due(21.05), 21u);
}

// A frame is counted in the window it was sent in, once, and only at its
// own edge's address.
TEST(FedscalePlan, DeliveryCountsEachFrameOnceWhereItWasSent) {
    fedscale_tally t;
    const fedscale_plan p = small_plan(5);
    tally_init(t, p);
    const double steady = t.times.steady_from;
    const auto cycle_at = [&](double at) { return static_cast<uint64_t>((at - t.times.frames_from) * p.rate); };
    const uint64_t last_of_first = cycle_at(steady + p.window) - 1;
    const uint64_t before = cycle_at(steady) - 1;
    const uint32_t to_sn = home_of(p, 1, steady);
    count_frame_sent(t, 0, last_of_first);
    count_frame_sent(t, 0, before);  // settling: counted nowhere
    struct arrival {
        uint32_t from, dst, at;
        uint64_t seq;
    };
    const arrival arrivals[] = {
        {0, 1, 1, last_of_first},  // delivered
        {0, 1, 1, last_of_first},  // the same again: a duplicate
        {0, 1, 3, last_of_first},  // at another edge's address
        {0, 2, 2, last_of_first},  // not this flow's partner
        {0, 1, 1, before},         // delivered, but sent while settling
    };
    for (const arrival& a : arrivals) count_frame_got(t, a.from, a.dst, a.at, a.seq);
    EXPECT_EQ(t.win[0][to_sn].frames_to, 1u);
    EXPECT_EQ(t.win[0][to_sn].frames_in, 1u);
    EXPECT_EQ(t.win[1][to_sn].frames_in, 0u);
    EXPECT_EQ(t.duplicates, 1u);
    EXPECT_EQ(t.misdelivered, 1u);
    EXPECT_EQ(t.stray, 1u);
}

TEST(FedscalePlan, TheWatchersFramesFallInBinsAroundTheMove) {
    fedscale_tally t;
    const fedscale_plan p = small_plan(5);
    tally_init(t, p);
    const uint32_t watcher = p.edges + 1, mover = p.edges;
    const auto seq_at = [&](double at) { return static_cast<uint64_t>((at - t.times.frames_from) * p.move_rate); };
    const int before_move = static_cast<int>(MOVE_BEFORE / MOVE_BIN) - 1;
    struct one {
        double at;
        int bin;
    };
    const one cases[] = {
        {t.times.move_at - MOVE_BEFORE - 0.05, -1},
        {t.times.move_at - 0.05, before_move},
        {t.times.move_at + 0.001, before_move + 1},
        {t.times.move_at + 1.0501, before_move + 11},
    };
    for (const one& c : cases) {
        EXPECT_EQ(move_bin_of(t, seq_at(c.at)), c.bin) << "at " << c.at;
        count_frame_sent(t, watcher, seq_at(c.at));
        count_frame_got(t, watcher, mover, mover, seq_at(c.at));
    }
    for (const one& c : cases) {
        if (c.bin < 0) continue;
        EXPECT_EQ(t.move_sent[c.bin], 1u);
        EXPECT_EQ(t.move_got[c.bin], 1u);
    }
    EXPECT_EQ(t.move_sent.size(), static_cast<std::size_t>((t.times.send_until - t.times.move_at + MOVE_BEFORE) / MOVE_BIN + 0.999));
}

}  // namespace
