#include "qev/timestamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "tsan_test.h"
#include "qev/log.h"
#include "qev/platform.h"
#include "qev/sn_context.h"
#include "qev/intake.h"

namespace {

const char* const OUT_OF_FRAME = "time_stamp_verify_and_update found a timestamp out of allowed frame.";
const char* const TOO_OLD = "time_stamp_verify_and_update found a timestamp too old compared to previous.";

// An even second, so that a carry into bit 32 shows.
constexpr int64_t T = 1700000000;

int64_t fake_sec = T;
int fake_ms = 0;

bool fake_clock(int64_t* sec, int* ms) {
    *sec = fake_sec;
    *ms = fake_ms;
    return true;
}

constexpr time_stamp stamp_at(int64_t sec, int ms) {
    // Seconds fill the bits from 32 up and microseconds start at bit 12. That leaves the low 12
    // bits clear, so the tests can OR in a counter (bits 4 to 11) and the counter-mode flag (bit
    // 0).
    return (static_cast<time_stamp>(sec) << 32) + (static_cast<time_stamp>(ms) * 1000 << 12);
}

constexpr time_stamp SEC = TIME_STAMP_SECOND;
constexpr time_stamp MS = 1000 * TIME_STAMP_MICROSECOND;

// Freezes the clock at T.000, starts the generator afresh and collects the
// debug lines; the real clock and the start-up generator state come back
// afterwards.
class TimeStamp : public ::testing::Test {
protected:
    void SetUp() override {
        set_clock(T, 0);
        time_stamp_set_clock(fake_clock);
        time_stamp_reset_generator();
    }
    void TearDown() override {
        time_stamp_set_clock(nullptr);
        time_stamp_reset_generator();
    }

    static void set_clock(int64_t sec, int ms) {
        fake_sec = sec;
        fake_ms = ms;
    }

    // The log written since the last call.
    std::string take() { return log_.take(); }
    // True when the log since the last take() holds exactly the one line.
    bool logged_only(const char* message) {
        // take() empties the capture, so the same line cannot be checked twice. The size test
        // comes first because the position given to compare would wrap round on a shorter log.
        // Finding the first newline at the very end proves that there is a single line.
        std::string log = take();
        std::string tail = std::string("] ") + message + "\n";
        return log.size() >= tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0 &&
               log.find('\n') == log.size() - 1 && log.find("timestamp.cpp:") != std::string::npos;
    }

    log_capture log_{LOG_DEBUG};
};

TEST_F(TimeStamp, NextStampFromGeneratorState) {
    struct Case {
        const char* what;
        time_stamp state;
        int64_t sec;
        int ms;
        time_stamp expected;
    } cases[] = {
        {"first stamp of the run", 0, T, 250, stamp_at(T, 250)},
        {"second in the millisecond", stamp_at(T, 250), T, 250, stamp_at(T, 250) | 0x10},
        {"eighth in the millisecond", stamp_at(T, 250) | 0x70, T, 250, stamp_at(T, 250) | 0x80},
        {"next millisecond", stamp_at(T, 250) | 0xF0, T, 251, stamp_at(T, 251)},
        {"same millisecond of the next second", stamp_at(T, 250) | 0xF0, T + 1, 250, stamp_at(T + 1, 250)},
        // Where the layout alone would step back, the counter goes on.
        {"clock went back a little", stamp_at(T, 250) | 0x30, T - 1, 999, stamp_at(T, 250) | 0x40},
        {"clock behind, counter full: next microsecond", stamp_at(T, 250) | 0xFF0, T, 249, stamp_at(T, 250) | 0x1000},
        {"clock set back by a frame is followed", stamp_at(T, 250) | 0x30, T - 16, 250, stamp_at(T - 16, 250)},
        {"256th in the millisecond", stamp_at(T, 250) | 0xFE0, T, 250, stamp_at(T, 250) | 0xFF0},
        {"257th switches to counter mode, counting on", stamp_at(T, 250) | 0xFF0, T, 250, stamp_at(T, 250) | 0x1001},
        {"257th at millisecond 0", stamp_at(T, 0) | 0xFF0, T, 0, stamp_at(T, 0) | 0x1001},
        {"counter mode ignores milliseconds", stamp_at(T, 0) | 0x1001, T, 600, stamp_at(T, 0) | 0x1011},
        {"counter mode steps over bit 0", stamp_at(T, 0) | 0x41, T, 999, stamp_at(T, 0) | 0x51},
        {"counter mode, next second", stamp_at(T, 0) | 0x1001, T + 1, 600, stamp_at(T + 1, 0) | 1},
        {"counter carry sets bit 32", stamp_at(T, 0) | 0xFFFFFFF1, T, 0, stamp_at(T + 1, 0) | 1},
        {"counter carry into a set bit 32 adds", stamp_at(T + 1, 0) | 0xFFFFFFF1, T + 1, 0, stamp_at(T + 2, 0) | 1},
        {"counter mode, clock behind a carried second", stamp_at(T + 2, 0) | 1, T + 1, 700, stamp_at(T + 2, 0) | 0x11},
    };
    for (const Case& c : cases) {
        time_stamp_reset_generator(c.state);
        set_clock(c.sec, c.ms);
        EXPECT_EQ(make_time_stamp(), c.expected) << c.what;
        // The stamp is the state the next one builds on.
        set_clock(c.sec + 100, 0);
        time_stamp next = make_time_stamp();
        EXPECT_EQ(next & 1, c.expected & 1) << c.what;
    }
}

TEST_F(TimeStamp, CounterModeAfter256StampsInOneMillisecondStaysForGood) {
    set_clock(T, 250);
    for (time_stamp i = 0; i < 256; ++i) ASSERT_EQ(make_time_stamp(), stamp_at(T, 250) | (i << 4)) << i;

    time_stamp s = make_time_stamp();
    EXPECT_EQ(s & 1, 1u);
    EXPECT_EQ(s >> 32, static_cast<time_stamp>(T));
    EXPECT_EQ(s, stamp_at(T, 250) + 0x1001) << "the counter takes over from the last stamp, never behind it";

    const struct {
        int64_t sec;
        int ms;
        time_stamp expected;
    } later[] = {
        {T, 250, stamp_at(T, 250) | 0x1011},
        {T, 999, stamp_at(T, 250) | 0x1021},
        {T + 1, 5, stamp_at(T + 1, 0) | 0x01},
        {T + 1, 6, stamp_at(T + 1, 0) | 0x11},
        {T + 2, 6, stamp_at(T + 2, 0) | 0x01},
    };
    for (const auto& l : later) {
        set_clock(l.sec, l.ms);
        EXPECT_EQ(make_time_stamp(), l.expected) << l.sec - T << "." << l.ms;
    }
}

TEST_F(TimeStamp, RealClockGivesLocalTimeInSecondsAndMilliseconds) {
    time_stamp_set_clock(nullptr);
    int64_t before = time_now_seconds();
    time_stamp s = make_time_stamp();
    int64_t after = time_now_seconds();

    EXPECT_GE(s >> 32, static_cast<time_stamp>(before) & 0xFFFFFFFF);
    // time() reads a coarse clock that may lag the precise one by a tick.
    EXPECT_LE(s >> 32, static_cast<time_stamp>(after + 1) & 0xFFFFFFFF);
    // These 20 bits hold microseconds. The clock delivers milliseconds, so they are a multiple of
    // 1000. The low 12 bits are zero because this is the first stamp after the reset in SetUp.
    time_stamp micros = (s >> 12) & 0xFFFFF;
    EXPECT_LT(micros, 1000000u);
    EXPECT_EQ(micros % 1000, 0u);
    EXPECT_EQ(s & 0xFFF, 0u);
}

TEST_F(TimeStamp, FrameAroundOwnClock) {
    // Each verification reads the clock as a fresh stamp: T.000, counter 0.
    struct Case {
        time_stamp stamp;
        int ok;
    } cases[] = {
        {stamp_at(T + 15, 0), 1},
        {stamp_at(T - 15, 0), 1},
        {stamp_at(T, 0) + TIME_STAMP_FRAME - 1, 1},
        {stamp_at(T, 0) - TIME_STAMP_FRAME + 1, 1},
        {stamp_at(T + 16, 0), 0},
        {stamp_at(T - 16, 0), 0},
        {0, 0},
        {~time_stamp{0}, 0},
        {stamp_at(T, 0) + (time_stamp{1} << 63), 0},
    };
    // The rows at TIME_STAMP_FRAME - 1 test the frame just inside its edge on both sides. A
    // distance of 2^63 is its own negation as a signed 64-bit number, so taking an absolute value
    // would not reveal it as far away.
    for (const Case& c : cases) {
        // Without the reset the own stamp would grow by 0x10 with each case, and the row
        // TIME_STAMP_FRAME - 1 behind the clock would drop out of the frame.
        time_stamp_reset_generator();
        EXPECT_EQ(time_stamp_verify_and_update(nullptr, 0, c.stamp), c.ok) << std::hex << c.stamp;
        if (c.ok)
            EXPECT_EQ(take(), "") << std::hex << c.stamp;
        else
            EXPECT_TRUE(logged_only(OUT_OF_FRAME)) << std::hex << c.stamp;
    }
}

TEST_F(TimeStamp, AgainstPreviousWithAndWithoutJitter) {
    const time_stamp now = stamp_at(T, 0);
    struct Case {
        const char* what;
        time_stamp previous;
        time_stamp stamp;
        int jitter;
        int ok;
        time_stamp previous_after;
    } cases[] = {
        {"newer", now - SEC, now, 0, 1, now},
        {"one unit newer", now, now + 1, 0, 1, now + 1},
        {"equal", now, now, 0, 0, now},
        {"equal with jitter", now, now, 1, 1, now},
        {"older", now, now - 1, 0, 0, now},
        {"100 ms older with jitter", now, now - 100 * MS, 1, 1, now},
        {"newer with jitter moves previous", now - SEC, now, 1, 1, now},
        {"exactly the allowance older", now, now - TIME_STAMP_JITTER, 1, 0, now},
        {"just inside the allowance", now, now - TIME_STAMP_JITTER + 0x10, 1, 1, now},
        {"200 ms older with jitter", now, now - 200 * MS, 1, 0, now},
        // Counter-mode stamps get the wide allowance.
        {"counter mode, 20 s older", now + 10 * SEC, (now - 10 * SEC) | 1, 1, 1, now + 10 * SEC},
        {"normal mode, 20 s older", now + 10 * SEC, now - 10 * SEC, 1, 0, now + 10 * SEC},
        {"counter mode, older, no jitter", now + 10 * SEC, (now - 10 * SEC) | 1, 0, 0, now + 10 * SEC},
    };
    for (const Case& c : cases) {
        time_stamp_reset_generator();
        stamp_cell previous;
        previous = c.previous;
        EXPECT_EQ(time_stamp_verify_and_update(&previous, c.jitter, c.stamp), c.ok) << c.what;
        EXPECT_EQ(previous.load(), c.previous_after) << c.what;
        if (c.ok)
            EXPECT_EQ(take(), "") << c.what;
        else
            EXPECT_TRUE(logged_only(TOO_OLD)) << c.what;
    }
}

TEST_F(TimeStamp, VerificationAdvancesTheGenerator) {
    set_clock(T, 250);
    time_stamp first = make_time_stamp();
    EXPECT_EQ(time_stamp_verify_and_update(nullptr, 0, first), 1);
    // Verification took | 0x10 for its own reading of the clock, which is why the counter skips a
    // step here.
    EXPECT_EQ(make_time_stamp(), first | 0x20);
}

// Relay workers take a relayed PACKET's stamp and verify without writing
// the generator. Such a stamp must stay older than the next one the
// generator gives, which a receiver may take without jitter after it:
// with the generator behind the clock, ahead of it (a clock set back, a
// full counter) and at the same reading.
TEST_F(TimeStamp, RelayStampsStayBehindTheGeneratorAndLeaveItAlone) {
    const struct {
        time_stamp state;
        int64_t sec;
        int ms;
    } cases[] = {
        {0, T, 250},
        {stamp_at(T, 250), T, 250},
        {stamp_at(T, 250) | 0xFE0, T, 250},
        {stamp_at(T, 900) | 0x30, T, 100},
        {stamp_at(T + 1, 0) | 0xFFFFFF81, T + 1, 0},
    };
    for (const auto& c : cases) {
        set_clock(c.sec, c.ms);
        time_stamp_reset_generator(c.state);
        const time_stamp relay = make_relay_time_stamp();
        time_stamp verified = 0;
        std::thread worker([&] {
            time_stamp_verify_reads_only();
            verified = static_cast<time_stamp>(time_stamp_verify_and_update(nullptr, 0, relay));
        });
        worker.join();
        EXPECT_EQ(verified, 1u) << c.sec - T << "." << c.ms;
        const time_stamp next = make_time_stamp();
        time_stamp_reset_generator(c.state);
        EXPECT_EQ(next, make_time_stamp()) << "moved by the worker's verification";
        EXPECT_LT(relay, next) << c.sec - T << "." << c.ms;
        EXPECT_GE(relay, c.state) << c.sec - T << "." << c.ms;
    }
}

TEST_F(TimeStamp, NewRecordAcceptsStampsFromTheLast16Seconds) {
    set_clock(T, 500);
    EXPECT_EQ(initial_peer_time_stamp(), stamp_at(T - 16, 500));

    // One millisecond later the receiver's clock reads T.501.
    struct Case {
        time_stamp stamp;
        int ok;
        const char* message;
    } cases[] = {
        {stamp_at(T - 15, 0), 1, nullptr},
        {stamp_at(T - 16, 502), 1, nullptr},
        {stamp_at(T - 16, 501) + 0x10, 1, nullptr},
        {stamp_at(T - 16, 501), 0, OUT_OF_FRAME},
        {stamp_at(T - 16, 500), 0, OUT_OF_FRAME},
    };
    for (const Case& c : cases) {
        time_stamp_reset_generator();
        set_clock(T, 500);
        stamp_cell last;
        last = initial_peer_time_stamp();
        set_clock(T, 501);
        EXPECT_EQ(time_stamp_verify_and_update(&last, 0, c.stamp), c.ok) << std::hex << c.stamp;
        EXPECT_EQ(last.load(), c.ok ? c.stamp : stamp_at(T - 16, 500)) << std::hex << c.stamp;
        if (c.message)
            EXPECT_TRUE(logged_only(c.message)) << std::hex << c.stamp;
        else
            EXPECT_EQ(take(), "") << std::hex << c.stamp;
    }
}

TEST_F(TimeStamp, SenderPreviousComesFromSupernodeThenEdgeByMac) {
    const time_stamp now = stamp_at(T, 0);
    const time_stamp ahead = now + SEC;  // rejects a stamp of now
    const time_stamp behind = now - SEC;  // accepts it
    const mac_address mac_a{0x02, 0, 0, 0, 0, 0x0A};
    const mac_address mac_b{0x02, 0, 0, 0, 0, 0x0B};
    const mac_address mac_c{0x02, 0, 0, 0, 0, 0x0C};

    peer_table edges;
    peer_entry* edge_a = edges.add([&](peer_entry& e) { e.mac = mac_a; });
    peer_entry* edge_b = edges.add([&](peer_entry& e) { e.mac = mac_b; });
    peer_entry sn;

    struct Case {
        const char* what;
        bool with_table;
        bool with_sn;
        time_stamp sn_last, a_last, b_last;
        const mac_address* sender;
        time_stamp stamp;
        int ok;
        time_stamp sn_after, a_after, b_after;
    } cases[] = {
        {"supernode record wins over the edge", true, true, ahead, behind, behind, &mac_a, now, 0, ahead, behind,
         behind},
        {"supernode record is updated", true, true, behind, ahead, ahead, &mac_a, now, 1, now, ahead, ahead},
        {"edge found by MAC, rejects", true, false, behind, ahead, behind, &mac_a, now, 0, behind, ahead, behind},
        {"edge found by MAC, updated", true, false, ahead, ahead, behind, &mac_b, now, 1, ahead, ahead, now},
        {"unknown MAC has no previous", true, false, ahead, ahead, ahead, &mac_c, now, 1, ahead, ahead, ahead},
        {"no table has no previous", false, false, ahead, ahead, ahead, &mac_a, now, 1, ahead, ahead, ahead},
        {"no previous, still framed", false, false, ahead, ahead, ahead, &mac_c, now + 20 * SEC, 0, ahead, ahead,
         ahead},
    };
    for (const Case& c : cases) {
        time_stamp_reset_generator();
        sn.last_time_stamp = c.sn_last;
        edge_a->last_time_stamp = c.a_last;
        edge_b->last_time_stamp = c.b_last;
        EXPECT_EQ(verify_sender_time_stamp(c.with_table ? &edges : nullptr, nullptr, c.with_sn ? &sn : nullptr, *c.sender,
                                           c.stamp, 0),
                  c.ok)
            << c.what;
        EXPECT_EQ(sn.last_time_stamp.load(), c.sn_after) << c.what;
        EXPECT_EQ(edge_a->last_time_stamp.load(), c.a_after) << c.what;
        EXPECT_EQ(edge_b->last_time_stamp.load(), c.b_after) << c.what;
    }
}

// A clock that stalls, steps back a little, crosses odd and even seconds and
// meets a counter about to carry: every stamp is newer than the one before.
TEST_F(TimeStamp, GeneratorNeverStepsBack) {
    const struct {
        time_stamp state;  // 0: go on from the last stamp
        int64_t sec;
        int ms;
        int stamps;
    } script[] = {
        {0, T, 250, 300},            // into counter mode in the middle of a second
        {0, T, 100, 5},              // clock back within the second
        {0, T - 1, 900, 5},          // and into the second before
        {0, T + 1, 0, 3},            // odd second
        {stamp_at(T + 1, 0) | 0xFFFFFF81, T + 1, 0, 20},  // a carry into the even second
        {0, T + 1, 500, 3},          // the clock still in the odd one
        {0, T + 2, 1, 3},
        {stamp_at(T + 3, 10) | 0xFE0, T + 3, 9, 40},  // normal mode, clock behind, counter full
    };
    time_stamp last = 0;
    for (const auto& step : script) {
        if (step.state) {
            time_stamp_reset_generator(step.state);
            last = step.state;
        }
        set_clock(step.sec, step.ms);
        for (int i = 0; i < step.stamps; ++i) {
            const time_stamp s = make_time_stamp();
            ASSERT_GT(s, last) << step.sec - T << "." << step.ms << " #" << i;
            last = s;
        }
    }
}

// ---- many threads ----

// Threads that make stamps at once each get newer stamps than their own
// last, and no two get the same one: the generator moves by
// compare-and-swap, from the real clock, whose readings a thread may take
// late.
TSAN_TEST_F(TimeStamp, ThreadsShareOneGeneratorThatNeverRepeats) {
    time_stamp_set_clock(nullptr);
    constexpr int THREADS = 4;
    constexpr int STAMPS = 20000;
    std::vector<std::vector<time_stamp>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&made, t] {
            std::vector<time_stamp>& mine = made[static_cast<std::size_t>(t)];
            mine.reserve(STAMPS);
            for (int i = 0; i < STAMPS; ++i) mine.push_back(make_time_stamp());
        });
    for (std::thread& t : threads) t.join();

    std::vector<time_stamp> all;
    for (const std::vector<time_stamp>& mine : made) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a stamp made twice";
}

// One sender's stamps, each verified by every thread (as if replayed to
// every worker). Without jitter each stamp of a rising stream is accepted
// exactly once, whichever thread sees it first, however the threads run:
// one thread would accept it and refuse its repeats.
TSAN_TEST_F(TimeStamp, ThreadsAcceptEachStampOfOneSenderOnce) {
    traceLevel = LOG_NORMAL;  // the refusals' debug lines are not the point here
    constexpr int THREADS = 4;
    constexpr std::size_t STAMPS = 5000;
    std::vector<time_stamp> stream(STAMPS);
    for (std::size_t i = 0; i < STAMPS; ++i) stream[i] = stamp_at(T, 0) + (i + 1) * 0x10;

    stamp_cell last;
    last = stamp_at(T, 0);
    std::vector<std::atomic<int>> accepted(STAMPS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (std::size_t i = 0; i < STAMPS; ++i)
                if (time_stamp_verify_and_update(&last, 0, stream[i]))
                    accepted[i].fetch_add(1, std::memory_order_relaxed);
        });
    for (std::thread& t : threads) t.join();

    std::size_t wrong = 0;
    for (std::size_t i = 0; i < STAMPS; ++i)
        if (accepted[i].load() != 1) ++wrong;
    EXPECT_EQ(wrong, 0u) << "stamps not accepted exactly once";
    EXPECT_EQ(last.load(), stream.back());
}

// A stream that goes back and forth, with and without jitter, its stamps
// handed to every thread at once, one stamp a round: each round accepts as
// often as one thread verifying the stamp that many times would, and the
// cell ends where that thread's would.
TSAN_TEST_F(TimeStamp, ThreadsTogetherAcceptWhatOneThreadWould) {
    traceLevel = LOG_NORMAL;
    constexpr int THREADS = 4;
    constexpr std::size_t ROUNDS = 1500;
    struct offer {
        time_stamp stamp;
        int jitter;
    };
    // Steps from the stream's newest stamp: newer, a replay, a little and a
    // lot older (inside and outside the allowance), counter-mode stamps.
    const time_stamp steps[] = {0x10, 0, 0, 100 * MS, 0x20, -100 * MS, -200 * MS, 0x10, -1 * SEC};
    std::vector<offer> stream;
    time_stamp newest = stamp_at(T, 0);
    uint32_t rng = 12345;
    for (std::size_t i = 0; i < ROUNDS; ++i) {
        rng = rng * 1103515245u + 12345u;
        const time_stamp step = steps[(rng >> 16) % std::size(steps)];
        time_stamp stamp = newest + step;
        if ((rng >> 8) % 7 == 0) stamp |= 1;  // counter mode: the wide allowance
        stream.push_back({stamp, static_cast<int>((rng >> 12) & 1)});
        if (static_cast<int64_t>(stamp - newest) > 0) newest = stamp;
    }

    // One thread.
    std::vector<int> expected(ROUNDS);
    stamp_cell alone;
    alone = stamp_at(T, 0);
    for (std::size_t i = 0; i < ROUNDS; ++i)
        for (int t = 0; t < THREADS; ++t) expected[i] += time_stamp_verify_and_update(&alone, stream[i].jitter, stream[i].stamp);

    // All threads, a round at a time.
    std::vector<std::atomic<int>> got(ROUNDS);
    stamp_cell shared;
    shared = stamp_at(T, 0);
    std::barrier round_done(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (std::size_t i = 0; i < ROUNDS; ++i) {
                if (time_stamp_verify_and_update(&shared, stream[i].jitter, stream[i].stamp))
                    got[i].fetch_add(1, std::memory_order_relaxed);
                round_done.arrive_and_wait();
            }
        });
    for (std::thread& t : threads) t.join();

    std::size_t differing = 0, refused = 0;
    for (std::size_t i = 0; i < ROUNDS; ++i) {
        if (got[i].load() != expected[i]) ++differing;
        if (expected[i] == 0) ++refused;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(refused, 0u) << "the stream should test refusals too";
    EXPECT_LT(refused, ROUNDS / 2);
    EXPECT_EQ(shared.load(), alone.load());
}

}  // namespace
