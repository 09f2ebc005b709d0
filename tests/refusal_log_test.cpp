// Which refusals get a log line: the first per address and reason, at most
// one per second and reason, and the count of those that got none.
#include "qev/refusal_log.h"

#include <gtest/gtest.h>

namespace {

wire_sock v4(uint8_t d, uint16_t port) {
    wire_sock w{};
    w.family = SOCK_FAMILY_IPV4;
    w.port = port;
    w.addr = {192, 0, 2, d};
    return w;
}

constexpr int64_t NOW = 1700000000;

TEST(RefusalLog, SameAddressIsLoggedOncePerReason) {
    refusal_log log{};
    uint64_t unlogged = 99;
    EXPECT_TRUE(refusal_log_wanted(log, drop_reason::own_address, v4(1, 7654), NOW, unlogged));
    EXPECT_EQ(unlogged, 0u);
    for (int64_t t = NOW; t < NOW + 100; ++t)
        EXPECT_FALSE(refusal_log_wanted(log, drop_reason::own_address, v4(1, 7654), t, unlogged)) << t;
    // Transport and the bytes past an IPv4 address do not make another one.
    wire_sock same = v4(1, 7654);
    same.transport = SOCK_TRANSPORT_UDP;
    same.addr[12] = 7;
    EXPECT_FALSE(refusal_log_wanted(log, drop_reason::own_address, same, NOW + 200, unlogged));

    // Another reason for the same address has its own line.
    EXPECT_TRUE(refusal_log_wanted(log, drop_reason::cap_reached, v4(1, 7654), NOW, unlogged));
    EXPECT_EQ(unlogged, 0u);
    // Another port is another address; the line tells of the ones unlogged.
    EXPECT_TRUE(refusal_log_wanted(log, drop_reason::own_address, v4(1, 7655), NOW + 201, unlogged));
    EXPECT_EQ(unlogged, 101u);
}

TEST(RefusalLog, AtMostOneLinePerSecondAndReason) {
    refusal_log log{};
    uint64_t unlogged = 0;
    int lines = 0;
    for (uint8_t d = 0; d < 200; ++d)
        lines += refusal_log_wanted(log, drop_reason::unusable_address, v4(d, 1), NOW, unlogged);
    EXPECT_EQ(lines, 1) << "a flood of distinct addresses within one second";
    // Other reasons are not held up by it.
    EXPECT_TRUE(refusal_log_wanted(log, drop_reason::cap_reached, v4(7, 1), NOW, unlogged));

    // The next second: one line, which counts the 199 that had none.
    EXPECT_TRUE(refusal_log_wanted(log, drop_reason::unusable_address, v4(200, 1), NOW + 1, unlogged));
    EXPECT_EQ(unlogged, 199u);
    EXPECT_FALSE(refusal_log_wanted(log, drop_reason::unusable_address, v4(201, 1), NOW + 1, unlogged));
    EXPECT_TRUE(refusal_log_wanted(log, drop_reason::unusable_address, v4(201, 1), NOW + 2, unlogged));
    EXPECT_EQ(unlogged, 1u);
}

TEST(RefusalLog, RemembersTheLastFewAddressesLogged) {
    refusal_log log{};
    uint64_t unlogged = 0;
    int64_t t = NOW;
    for (uint8_t d = 0; d < REFUSAL_LOG_RECENT; ++d)
        EXPECT_TRUE(refusal_log_wanted(log, drop_reason::own_address, v4(d, 1), t++, unlogged));
    for (uint8_t d = 0; d < REFUSAL_LOG_RECENT; ++d)
        EXPECT_FALSE(refusal_log_wanted(log, drop_reason::own_address, v4(d, 1), t++, unlogged));
    // One more pushes out the oldest, which may then be logged again.
    EXPECT_TRUE(refusal_log_wanted(log, drop_reason::own_address, v4(100, 1), t++, unlogged));
    EXPECT_TRUE(refusal_log_wanted(log, drop_reason::own_address, v4(0, 1), t++, unlogged));
    EXPECT_FALSE(refusal_log_wanted(log, drop_reason::own_address, v4(100, 1), t++, unlogged));
}

}  // namespace
