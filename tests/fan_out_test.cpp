// The accounting behind broadcast copies, with time handed in: one copy per
// socket and frame, the per-address bounds per frame and per second (an
// IPv6 address counted by its /64), 0 for no bound, a table that does not
// grow whatever addresses it is shown, and a community's share that
// refills at its rate up to a twentieth of a second's worth.
#include "qev/fan_out.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire_values.h"

namespace {

constexpr int64_t NOW = 1700000000;
constexpr std::size_t LEN = 146;

wire_sock v6_sock(uint8_t net_byte, uint8_t host_byte, uint16_t port) {
    wire_sock s = ipv6_loopback_sock(port);
    s.addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, net_byte, 0, 0, 0, 0, 0, 0, 0, host_byte};
    return s;
}

class FanOut : public ::testing::Test {
protected:
    // How many of `dests`, in one frame, get a copy.
    std::size_t sent_in_one_frame(const std::vector<wire_sock>& dests, int64_t now = NOW) {
        fan_out_start_frame(*st, dests.size());
        std::size_t sent = 0;
        for (const wire_sock& d : dests) sent += fan_out_admit(*st, bounds, d, LEN, now) == fan_out_verdict::send;
        return sent;
    }

    std::unique_ptr<fan_out_state, void (*)(fan_out_state*)> st = fan_out_create();
    broadcast_bounds bounds;
};

TEST_F(FanOut, EachSocketGetsOneCopyOfAFrame) {
    const wire_sock a = ipv4_sock(192, 0, 2, 1, 4000);
    wire_sock a_again = a;
    a_again.transport = 0;  // as the intake reports a sender
    const wire_sock a_other_port = ipv4_sock(192, 0, 2, 1, 4001);
    const wire_sock b = ipv4_sock(192, 0, 2, 2, 4000);
    const wire_sock v6 = v6_sock(1, 1, 4000);

    fan_out_start_frame(*st, 6);
    EXPECT_EQ(fan_out_admit(*st, bounds, a, LEN, NOW), fan_out_verdict::send);
    EXPECT_EQ(fan_out_admit(*st, bounds, a_again, LEN, NOW), fan_out_verdict::duplicate);
    EXPECT_EQ(fan_out_admit(*st, bounds, a_other_port, LEN, NOW), fan_out_verdict::send);
    EXPECT_EQ(fan_out_admit(*st, bounds, b, LEN, NOW), fan_out_verdict::send);
    EXPECT_EQ(fan_out_admit(*st, bounds, v6, LEN, NOW), fan_out_verdict::send);
    EXPECT_EQ(fan_out_admit(*st, bounds, v6, LEN, NOW), fan_out_verdict::duplicate);
    // The next frame goes to each of them again.
    fan_out_start_frame(*st, 2);
    EXPECT_EQ(fan_out_admit(*st, bounds, a, LEN, NOW), fan_out_verdict::send);
    EXPECT_EQ(fan_out_admit(*st, bounds, v6, LEN, NOW), fan_out_verdict::send);
}

// A community larger than any before grows the set at the frame's start;
// every one of its sockets is told apart.
TEST_F(FanOut, SocketSetGrowsForALargerCommunity) {
    std::vector<wire_sock> dests;
    for (uint32_t i = 0; i < 20000; ++i)
        dests.push_back(ipv4_sock(10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1, 7000));
    bounds.copies_per_address = bounds.bytes_per_address = 0;
    const std::size_t before = fan_out_memory(*st);
    EXPECT_EQ(sent_in_one_frame(dests), dests.size());
    EXPECT_GT(fan_out_memory(*st), before);
    const std::size_t grown = fan_out_memory(*st);
    EXPECT_EQ(sent_in_one_frame(dests), dests.size());
    EXPECT_EQ(fan_out_memory(*st), grown);
}

TEST_F(FanOut, CopiesTowardOneAddressAreBoundedPerFrame) {
    std::vector<wire_sock> ports_of_one, hosts_of_one_v6_net;
    for (uint16_t p = 0; p < 300; ++p) ports_of_one.push_back(ipv4_sock(198, 51, 100, 7, static_cast<uint16_t>(1000 + p)));
    for (uint8_t h = 0; h < 200; ++h) hosts_of_one_v6_net.push_back(v6_sock(9, h, 5000));
    const struct {
        const char* what;
        uint32_t bound;
        const std::vector<wire_sock>& dests;
        std::size_t sent;
    } cases[] = {
        {"default bound, ports of one IPv4 address", 256, ports_of_one, 256},
        {"bound 10", 10, ports_of_one, 10},
        {"no bound", 0, ports_of_one, 300},
        {"hosts of one IPv6 /64", 50, hosts_of_one_v6_net, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bounds.copies_per_address = c.bound;
        bounds.bytes_per_address = 0;
        EXPECT_EQ(sent_in_one_frame(c.dests), c.sent);
        EXPECT_EQ(sent_in_one_frame(c.dests), c.sent) << "the next frame has its own count";
    }
    // Other addresses, and other /64s, have counts of their own.
    bounds.copies_per_address = 1;
    EXPECT_EQ(sent_in_one_frame({ipv4_sock(198, 51, 100, 7, 1), ipv4_sock(198, 51, 100, 8, 1),
                                 v6_sock(1, 1, 1), v6_sock(2, 1, 1), v6_sock(1, 2, 1)}),
              4u);
}

TEST_F(FanOut, BytesTowardOneAddressAreBoundedPerSecond) {
    bounds.copies_per_address = 0;
    bounds.bytes_per_address = 10 * LEN;
    std::vector<wire_sock> four;
    for (uint16_t p = 1; p <= 4; ++p) four.push_back(ipv4_sock(203, 0, 113, 5, p));
    EXPECT_EQ(sent_in_one_frame(four, NOW), 4u);
    EXPECT_EQ(sent_in_one_frame(four, NOW), 4u);
    EXPECT_EQ(sent_in_one_frame(four, NOW), 2u) << "ten frames' worth in the second";
    EXPECT_EQ(sent_in_one_frame(four, NOW), 0u);
    EXPECT_EQ(sent_in_one_frame({ipv4_sock(203, 0, 113, 6, 1)}, NOW), 1u) << "another address";
    EXPECT_EQ(sent_in_one_frame(four, NOW + 1), 4u) << "the next second";
    bounds.bytes_per_address = 0;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(sent_in_one_frame(four, NOW + 1), 4u) << "no bound";
}

// Edges at a hundred thousand addresses of their own do not grow the table,
// do not lift the bound of an address among them, and are not held back
// by sharing slots with it.
TEST_F(FanOut, ManyAddressesNeitherGrowTheTableNorLiftTheBound) {
    bounds.bytes_per_address = 0;
    const auto frame_to = [&](uint8_t net) {
        std::vector<wire_sock> dests;
        for (uint16_t p = 0; p < 300; ++p) dests.push_back(ipv4_sock(192, 0, 2, 99, static_cast<uint16_t>(100 + p)));
        for (uint32_t i = 0; i < 100000; ++i)
            dests.push_back(ipv4_sock(net, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                      static_cast<uint8_t>(i), 9));
        fan_out_start_frame(*st, dests.size());
        std::size_t to_victim = 0, to_others = 0;
        for (std::size_t i = 0; i < dests.size(); ++i)
            if (fan_out_admit(*st, bounds, dests[i], LEN, NOW) == fan_out_verdict::send) ++(i < 300 ? to_victim : to_others);
        EXPECT_LE(to_victim, 256u);
        EXPECT_GE(to_victim, 200u) << "other addresses in its slots count against it, a few";
        EXPECT_GE(to_others, 99900u);
    };
    frame_to(10);
    const std::size_t held = fan_out_memory(*st);
    for (uint8_t net = 11; net < 14; ++net) frame_to(net);
    EXPECT_EQ(fan_out_memory(*st), held);
}

TEST_F(FanOut, CommunityShareRefillsAtItsRateUpToATwentiethOfASecond) {
    constexpr uint32_t RATE = 1000;  // copies a second: a twentieth is 50 copies
    constexpr int64_t MS = 5000;
    constexpr int64_t FULL = 50 * FAN_OUT_COPY_TICKS;
    broadcast_share share;
    EXPECT_EQ(fan_out_share_ticks(share, RATE, MS), FULL) << "a new community starts full";
    fan_out_share_spend(share, FULL);
    EXPECT_EQ(fan_out_share_ticks(share, RATE, MS), 0);
    EXPECT_EQ(fan_out_share_ticks(share, RATE, MS + 10), 10 * FAN_OUT_COPY_TICKS) << "one copy a millisecond";
    EXPECT_EQ(fan_out_share_ticks(share, RATE, MS + 5), 10 * FAN_OUT_COPY_TICKS) << "a clock going back adds nothing";
    EXPECT_EQ(fan_out_share_ticks(share, RATE, MS + 40), 40 * FAN_OUT_COPY_TICKS);
    EXPECT_EQ(fan_out_share_ticks(share, RATE, MS + 1000), FULL) << "never above a twentieth of a second's worth";
    fan_out_share_spend(share, 3 * FAN_OUT_PASS_TICKS);
    EXPECT_EQ(fan_out_share_ticks(share, RATE, MS + 1000), FULL - 3 * FAN_OUT_PASS_TICKS);
    EXPECT_EQ(fan_out_share_ticks(share, RATE, MS + 1000 + 1000000000LL), FULL) << "a long idle time";

    broadcast_share tiny;
    EXPECT_EQ(fan_out_share_ticks(tiny, 1, MS), FAN_OUT_COPY_TICKS) << "at least one copy";
    broadcast_share unbounded;
    EXPECT_EQ(fan_out_share_ticks(unbounded, 0, MS), INT64_MAX);
}

}  // namespace
