// The supernodes an ACK lists: the square-root approximation that places the
// window, and the window itself. Taking the supernodes of a received ACK's
// list is tested with the ACK's handler (federation_answers_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "qev/federation.h"
#include "view_check.h"
#include "qev/sn_context.h"
#include "qev/supernode_list.h"
#include "qev/wire.h"
#include "wire_values.h"

namespace {

constexpr int64_t NOW = 1700000000;

// ---- approx_isqrt and its tables ----

TEST(ApproxIsqrt, KnownValues) {
    // Not the exact root: 9 gives 2, 2116 gives 45.
    const struct {
        uint32_t x;
        uint32_t expected;
    } cases[] = {
        {0, 0},          {1, 1},          {3, 1},           {4, 2},
        {9, 2},          {15, 2},         {16, 4},          {81, 8},
        {100, 10},       {2116, 45},      {2600, 50},       {1000000, 1001},
        {123456789, 11112}, {2147483648u, 46358}, {4294967295u, 65531},
    };
    for (const auto& c : cases) EXPECT_EQ(approx_isqrt(c.x), c.expected) << "x = " << c.x;
}

TEST(ApproxIsqrt, StaysWithinOnePercentOfTheRoot) {
    // Catches overflow in the table product and a wrong shift for long inputs.
    for (uint64_t x = 10000; x <= 0xFFFFFFFFu; x = x * 3 + 7) {
        const double root = std::sqrt(static_cast<double>(x));
        const double got = approx_isqrt(static_cast<uint32_t>(x));
        EXPECT_NEAR(got, root, root / 100) << "x = " << x;
    }
}

TEST(ApproxIsqrt, Tables) {
    const uint32_t mantissa_head[] = {32768, 33276, 33776, 34269};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(ISQRT_MANTISSA[i], mantissa_head[i]) << i;
    EXPECT_EQ(ISQRT_MANTISSA[30], 45611u);
    EXPECT_EQ(ISQRT_MANTISSA[31], 45977u);

    const uint32_t scale_head[] = {0, 1, 1, 2, 2, 4, 5, 8, 11, 16, 22};
    for (std::size_t b = 0; b < 11; ++b) EXPECT_EQ(ISQRT_SCALE[b], scale_head[b]) << b;
    EXPECT_EQ(ISQRT_SCALE[31], 32768u);
    EXPECT_EQ(ISQRT_SCALE[32], 46340u);
}

// ---- the supernode window of an ACK ----

class SnList : public ::testing::Test {
protected:
    void SetUp() override { sn_context_init(ctx); }
    void TearDown() override {
        EXPECT_VIEW_MATCHES(ctx);
        sn_context_term(ctx);
    }

    void add(uint8_t id, const wire_sock& where, int64_t last_seen = NOW) {
        ctx.federation->edges.add([&](peer_entry& p) {
            p.mac = {0x02, 0, 0, 0, 0, id};
            p.sockaddr = where;
            p.last_seen = last_seen;
        });
    }
    // Supernodes first_id, first_id + 1, ..., all heard just now.
    void add_fresh(int count, int first_id = 0) {
        for (int i = first_id; i < first_id + count; ++i)
            add(static_cast<uint8_t>(i), ipv4_sock(10, 0, 0, static_cast<uint8_t>(i), 7654));
    }
    // The last MAC byte of every listed entry, in order.
    std::vector<int> listed(uint64_t r) {
        uint8_t list[SN_LIST_MAX_BYTES];
        const int n = build_sn_list(ctx, registrant, NOW, r, list);
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) ids.push_back(list[i * SN_ENTRY_SIZE + 25]);
        return ids;
    }

    sn_context ctx;
    wire_sock registrant = ipv4_sock(10, 0, 0, 200, 5000);
};

TEST_F(SnList, WindowStartsAroundTheMiddle) {
    EXPECT_TRUE(listed(12345).empty());

    add_fresh(1);
    for (uint64_t r : {0ull, 1ull, 2ull, 3ull, ~0ull}) EXPECT_EQ(listed(r), std::vector<int>{0}) << r;

    // n = 3: r below 4 gives half a root of 0 (start at 1); from 4 on it is
    // 1, taken off the middle for even r and added for odd r.
    add_fresh(2, 1);
    for (uint64_t r = 0; r < 16; ++r) {
        const std::vector<int> expected = r < 4        ? std::vector<int>{1, 2}
                                          : r % 2 == 0 ? std::vector<int>{0, 1, 2}
                                                       : std::vector<int>{2};
        EXPECT_EQ(listed(r), expected) << "r = " << r;
        EXPECT_EQ(listed(r + 16), expected) << "r is taken modulo 16";
    }
}

TEST_F(SnList, ListsOnlyRecentlyHeardAddressedOthers) {
    wire_sock none{};
    none.family = SOCK_FAMILY_NONE;
    add(1, ipv4_sock(10, 0, 0, 1, 7654));
    add(2, ipv4_sock(10, 0, 0, 2, 7654), NOW - 60);
    add(3, none);
    add(4, registrant);
    add(5, ipv4_sock(10, 0, 0, 5, 7654), NOW - 59);

    // n = 5 and r = 16: half of approx_isqrt(16) is 2, the middle is 2, so the
    // window starts at the first record.
    uint8_t list[SN_LIST_MAX_BYTES];
    ASSERT_EQ(build_sn_list(ctx, registrant, NOW, 16, list), 2);
    const uint8_t first[SN_ENTRY_SIZE] = {0x02, 0x00, 0xE6, 0x1D, 10, 0, 0, 1, 0, 0, 0, 0, 0,
                                          0,    0,    0,    0,    0, 0, 0, 2, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(list, first, SN_ENTRY_SIZE), 0);
    EXPECT_EQ(list[SN_ENTRY_SIZE + 25], 5);
}

TEST_F(SnList, StopsAtFortyFourEntries) {
    ctx.limits.max_ack_supernodes = 44;  // the most --max-ack-supernodes takes
    add_fresh(50);
    uint8_t list[SN_LIST_MAX_BYTES + 64];
    std::memset(list, 0xAB, sizeof list);
    // n = 50, r = 2600: half of approx_isqrt(2600) is 25, more than the middle
    // (24), so the window starts at the first record and all 50 qualify.
    ASSERT_EQ(build_sn_list(ctx, registrant, NOW, 2600, list), 44);
    EXPECT_EQ(list[43 * SN_ENTRY_SIZE + 25], 43);
    for (std::size_t i = SN_LIST_MAX_BYTES - 22; i < sizeof list; ++i)
        ASSERT_EQ(list[i], 0xAB) << "written past 44 entries at " << i;
}

// An ACK lists at most --max-ack-supernodes (8 by default) of the window:
// the ones heard from most recently, the earlier in the window of equals,
// in window order; never one that has not answered our cookie.
TEST_F(SnList, ListsOnlyTheHealthiestFewInUse) {
    // r = 0 with n = 20 starts the window at (n - 1) / 2 = 9: records 9..19.
    for (int i = 0; i < 20; ++i)
        add(static_cast<uint8_t>(i), ipv4_sock(10, 0, 0, static_cast<uint8_t>(i), 7654), NOW - 20 + (i % 4) * 5);
    // Heard 5, 10, 15 and 20 s ago in turn; the window holds 11 of them.
    EXPECT_EQ(listed(0), (std::vector<int>{9, 10, 11, 13, 14, 15, 18, 19}));
    for (peer_entry& p : ctx.federation->edges)
        if (p.mac[5] == 15 || p.mac[5] == 19) p.dormant = 1;
    EXPECT_EQ(listed(0), (std::vector<int>{9, 10, 11, 12, 13, 14, 17, 18}));
    ctx.limits.max_ack_supernodes = 3;
    EXPECT_EQ(listed(0), (std::vector<int>{10, 11, 14}));
    ctx.limits.max_ack_supernodes = 1;
    EXPECT_EQ(listed(0), (std::vector<int>{11}));
}

}  // namespace
