/*
 * Checks how time stamps are made, how a received stamp is verified against the own clock and a
 * previous stamp, and which record supplies that previous stamp. A fixture replaces the clock with
 * two variables the tests set, and collects the log so that a refusal can be matched to its
 * message. Expected stamps are put together by hand from seconds, milliseconds and a counter. The
 * generator keeps its state between calls and verification draws a stamp too, so cases that need a
 * known start reset it first.
 */
#include "qev/timestamp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log_capture.h"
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
    // Each state is the last stamp issued. Within one millisecond the next stamp adds 0x10, so
    // 0x70 is followed by 0x80. From 0xFF0 the sum leaves the counter bits and the result is T.000
    // | 0x1001: flag set, milliseconds gone. Counter mode also steps by 0x10, which keeps bit 0
    // set. At 0xFFFFFFF1 the step runs over into the seconds: T is even and becomes T + 1, while T
    // + 1 already has bit 32 set and stays as it is.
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
        {"clock went back", stamp_at(T, 250) | 0x30, T - 1, 999, stamp_at(T - 1, 999)},
        {"256th in the millisecond", stamp_at(T, 250) | 0xFE0, T, 250, stamp_at(T, 250) | 0xFF0},
        {"257th switches to counter mode", stamp_at(T, 250) | 0xFF0, T, 250, stamp_at(T, 0) | 0x1001},
        {"counter mode ignores milliseconds", stamp_at(T, 0) | 0x1001, T, 600, stamp_at(T, 0) | 0x1011},
        {"counter mode steps over bit 0", stamp_at(T, 0) | 0x41, T, 999, stamp_at(T, 0) | 0x51},
        {"counter mode, next second", stamp_at(T, 0) | 0x1001, T + 1, 600, stamp_at(T + 1, 0) | 1},
        {"counter carry sets bit 32", stamp_at(T, 0) | 0xFFFFFFF1, T, 0, stamp_at(T + 1, 0) | 1},
        {"counter carry into a set bit 32", stamp_at(T + 1, 0) | 0xFFFFFFF1, T + 1, 0, stamp_at(T + 1, 0) | 1},
    };
    for (const Case& c : cases) {
        time_stamp_reset_generator(c.state);
        set_clock(c.sec, c.ms);
        EXPECT_EQ(make_time_stamp(), c.expected) << c.what;
        // The stamp is the state the next one builds on.
        set_clock(c.sec + 100, 0);
        time_stamp next = make_time_stamp();
        // The jump of 100 s restarts the counter, so just the mode flag is compared: it has to
        // survive from the stamp before.
        EXPECT_EQ(next & 1, c.expected & 1) << c.what;
    }
}

TEST_F(TimeStamp, CounterModeAfter256StampsInOneMillisecondStaysForGood) {
    set_clock(T, 250);
    for (time_stamp i = 0; i < 256; ++i) ASSERT_EQ(make_time_stamp(), stamp_at(T, 250) | (i << 4)) << i;

    time_stamp s = make_time_stamp();
    EXPECT_EQ(s & 1, 1u);
    EXPECT_EQ(s >> 32, static_cast<time_stamp>(T));
    EXPECT_EQ(s & 0xFFFFFFFF, 0x1001u) << "no microsecond part, only the counter";

    const struct {
        int64_t sec;
        int ms;
        time_stamp expected;
    } later[] = {
        {T, 250, stamp_at(T, 0) | 0x1011},
        {T, 999, stamp_at(T, 0) | 0x1021},
        {T + 1, 5, stamp_at(T + 1, 0) | 0x01},
        {T + 1, 6, stamp_at(T + 1, 0) | 0x11},
        {T + 2, 6, stamp_at(T + 2, 0) | 0x01},
    };
    // The generator is not reset between rows, so each value depends on the row before: 0x1001
    // above, then 0x1011 and 0x1021 within second T, whatever the milliseconds. A new second
    // starts again at 0x01 with the flag still set.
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
        // Non-zero lets a stamp lag behind previous by less than an allowance: TIME_STAMP_JITTER
        // itself is refused, 0x10 less passes. With zero even an equal stamp is refused.
        int jitter;
        int ok;
        // An accepted stamp that is older leaves previous alone; otherwise each late one would
        // lower the bar for the next.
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
    // The 20 s rows put previous 10 s ahead of the clock and the stamp 10 s behind it, because a
    // stamp 20 s off the clock would already fail the frame check.
    for (const Case& c : cases) {
        time_stamp_reset_generator();
        time_stamp previous = c.previous;
        EXPECT_EQ(time_stamp_verify_and_update(&previous, c.jitter, c.stamp), c.ok) << c.what;
        EXPECT_EQ(previous, c.previous_after) << c.what;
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
        // This start value lies just below the frame once the clock has moved on to T.501. The
        // frame therefore decides each row, and a refusal logs OUT_OF_FRAME and not TOO_OLD.
        time_stamp last = initial_peer_time_stamp();
        set_clock(T, 501);
        EXPECT_EQ(time_stamp_verify_and_update(&last, 0, c.stamp), c.ok) << std::hex << c.stamp;
        EXPECT_EQ(last, c.ok ? c.stamp : stamp_at(T - 16, 500)) << std::hex << c.stamp;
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
    // edge_a is still used after edge_b has been added, which relies on the table keeping its
    // entries at fixed addresses.
    peer_entry* edge_a = edges.add([&](peer_entry& e) { e.mac = mac_a; });
    peer_entry* edge_b = edges.add([&](peer_entry& e) { e.mac = mac_b; });
    peer_entry sn;

    struct Case {
        const char* what;
        bool with_table;
        bool with_sn;
        // Records that must not be consulted hold values that would turn the result round. In the
        // first row both edges would accept and the supernode alone refuses; in the unknown MAC
        // row both edges would refuse, so acceptance proves that neither was used.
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
        EXPECT_EQ(verify_sender_time_stamp(c.with_table ? &edges : nullptr, c.with_sn ? &sn : nullptr, *c.sender,
                                           c.stamp, 0),
                  c.ok)
            << c.what;
        EXPECT_EQ(sn.last_time_stamp, c.sn_after) << c.what;
        EXPECT_EQ(edge_a->last_time_stamp, c.a_after) << c.what;
        EXPECT_EQ(edge_b->last_time_stamp, c.b_after) << c.what;
    }
}

}  // namespace
