// The counters each thread keeps of its own and their sum.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qev/counters.h"
#include "qev/relay_worker.h"
#include "tsan_test.h"

namespace {

constexpr std::size_t drop_at(drop_reason r) {
    return static_cast<std::size_t>(r);
}
constexpr std::size_t relayed_at(relayed r) {
    return static_cast<std::size_t>(r);
}

// Counts add up; the two times are the latest of any thread's, whichever
// holds it and whatever the order of the workers.
TEST(CountersTotal, CountsAddUpAndTimesAreTheLatest) {
    sn_counters control;
    control.errors = 1;
    control.reg_super = 5;
    control.reg_super_naks = 2;
    control.last_reg_super = 900;
    control.last_fwd = 100;
    control.drops[drop_at(drop_reason::rejected_stamp)] = 3;

    relay_worker workers[3];
    workers[0].counters.fwd = 10;
    workers[0].counters.last_fwd = 400;
    workers[0].counters.drops[drop_at(drop_reason::rejected_stamp)] = 4;
    workers[1].counters.fwd = 20;
    workers[1].counters.broadcast = 7;
    workers[1].counters.last_fwd = 700;
    workers[1].counters.last_reg_super = 50;
    workers[1].counters.relayed[relayed_at(relayed::frame_unicast)] = 20;
    workers[2].counters.errors = 2;
    workers[2].counters.last_fwd = 300;
    workers[2].counters.relayed[relayed_at(relayed::frame_unicast)] = 1;

    const sn_counters total = counters_total(control, workers, 3);
    EXPECT_EQ(total.errors, 3u);
    EXPECT_EQ(total.reg_super, 5u);
    EXPECT_EQ(total.reg_super_naks, 2u);
    EXPECT_EQ(total.fwd, 30u);
    EXPECT_EQ(total.broadcast, 7u);
    EXPECT_EQ(total.last_fwd, 700);
    EXPECT_EQ(total.last_reg_super, 900);
    EXPECT_EQ(total.drops[drop_at(drop_reason::rejected_stamp)], 7u);
    EXPECT_EQ(total.relayed[relayed_at(relayed::frame_unicast)], 21u);

    // No workers: the control thread's own.
    const sn_counters alone = counters_total(control, workers, 0);
    EXPECT_EQ(alone.fwd, 0u);
    EXPECT_EQ(alone.last_fwd, 100);
    EXPECT_EQ(alone.drops, control.drops);
}

// The counter reads as the integer it holds, and the forms the datagram
// path writes keep working: increments, sums, assignment, copies.
TEST(RelaxedCounter, WritesAsAPlainInteger) {
    sn_counters k;
    ++k.errors;
    k.errors++;
    k.drops[drop_at(drop_reason::broadcast_shed)] += 40;
    k.last_fwd = 12;
    const uint32_t errors = k.errors;
    EXPECT_EQ(errors, 2u);
    const sn_counters copy = k;
    EXPECT_EQ(copy.drops[drop_at(drop_reason::broadcast_shed)], 40u);
    EXPECT_EQ(copy.last_fwd, 12);
    k = sn_counters{};
    EXPECT_EQ(k.errors, 0u);
    EXPECT_EQ(copy.errors, 2u);
}

// The control thread sums a worker's counters while the worker counts: the
// sanitizer run sees no race, and no sum ever goes back.
TSAN_TEST(CountersTotal, ReadWhileAWorkerCounts) {
    sn_counters control;
    relay_worker worker;
    std::atomic<bool> done{false};
    constexpr uint32_t COUNT = 20000;
    std::thread counting([&] {
        for (uint32_t i = 0; i < COUNT; ++i) {
            ++worker.counters.fwd;
            worker.counters.relayed[relayed_at(relayed::frame_unicast)] += 1;
            worker.counters.last_fwd = i;
        }
        done = true;
    });
    uint32_t last = 0;
    while (!done) {
        const sn_counters total = counters_total(control, &worker, 1);
        EXPECT_GE(total.fwd, last);
        last = total.fwd;
    }
    counting.join();
    const sn_counters total = counters_total(control, &worker, 1);
    EXPECT_EQ(total.fwd, COUNT);
    EXPECT_EQ(total.relayed[relayed_at(relayed::frame_unicast)], COUNT);
    EXPECT_EQ(total.last_fwd, COUNT - 1);
}

}  // namespace
