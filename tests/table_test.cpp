#include "qev/table.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "handler_test.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "communities.h"
#include "qev/edge_index.h"
#include "qev/intake.h"
#include "qev/relay_view_feed.h"
#include "qev/remote_edges.h"
#include "qev/wire.h"
#include "qev/wire_types.h"
#include "wire_values.h"

// AddressSanitizer pads and quarantines every allocation, so heap figures
// mean nothing under it.
#if defined(__SANITIZE_ADDRESS__)
#define QEV_HEAP_FIGURES_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEV_HEAP_FIGURES_OFF 1
#endif
#endif

namespace {

struct rec {
    mac_address mac;
    int value;
    std::shared_ptr<int> owned;  // tells when the table releases the record
};
using mac_table = table<rec, bytes_key<&rec::mac>>;

// A record keyed by a terminated name, as the community table is.
struct named {
    char name[20];
    int value;
};
struct name_key {
    std::string_view operator()(const named& n) const { return std::string_view(n.name, strnlen(n.name, 20)); }
};
using name_table = table<named, name_key>;

mac_address mac_of(int i) {
    return {0x02, 0, 0, 0, 0, static_cast<uint8_t>(i)};
}

rec* add(mac_table& t, int key, int value) {
    return t.add([&](rec& r) {
        r.mac = mac_of(key);
        r.value = value;
    });
}

rec* find(const mac_table& t, int key) {
    mac_address m = mac_of(key);
    return t.find(m.data(), m.size());
}

std::vector<int> values(const mac_table& t) {
    std::vector<int> out;
    for (const rec& r : t) out.push_back(r.value);
    return out;
}

TEST(Table, AddFindEraseKeepInsertionOrder) {
    mac_table t;
    EXPECT_TRUE(t.empty());
    rec* a = add(t, 1, 10);
    rec* b = add(t, 2, 20);
    rec* c = add(t, 3, 30);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(find(t, 1), a);
    EXPECT_EQ(find(t, 2), b);
    EXPECT_EQ(find(t, 3), c);
    EXPECT_EQ(find(t, 4), nullptr);
    EXPECT_EQ(t.find(std::string_view("\x02\0\0\0\0", 5)), nullptr);  // a prefix is not the key
    EXPECT_EQ(values(t), (std::vector<int>{10, 20, 30}));

    t.erase(b);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(find(t, 2), nullptr);
    EXPECT_EQ(values(t), (std::vector<int>{10, 30}));
    t.erase(a);
    t.erase(c);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.begin(), t.end());
    add(t, 5, 50);  // usable again after becoming empty
    EXPECT_EQ(values(t), (std::vector<int>{50}));
}

TEST(Table, NewRecordsAreZeroFilled) {
    name_table t;
    named* n = t.add([](named& r) { std::strcpy(r.name, "net"); });
    EXPECT_EQ(n->value, 0);
    for (std::size_t i = 3; i < sizeof n->name; ++i) EXPECT_EQ(n->name[i], '\0');
    EXPECT_EQ(t.find("net"), n);
    EXPECT_EQ(t.find("ne"), nullptr);
    EXPECT_EQ(t.find("net2"), nullptr);
}

TEST(Table, DuplicateKeysAreBothKept) {
    mac_table t;
    rec* first = add(t, 7, 1);
    rec* second = add(t, 7, 2);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(values(t), (std::vector<int>{1, 2}));
    rec* found = find(t, 7);
    ASSERT_TRUE(found == first || found == second);
    rec* other = found == first ? second : first;
    t.erase(found);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(find(t, 7), other);
    t.erase(other);
    EXPECT_EQ(find(t, 7), nullptr);
}

TEST(Table, EraseOfForeignRecordIsIgnored) {
    mac_table t, u;
    add(t, 1, 10);
    rec* foreign = add(u, 1, 99);  // same key, other table
    t.erase(foreign);
    t.erase(static_cast<rec*>(nullptr));
    EXPECT_EQ(values(t), (std::vector<int>{10}));
    EXPECT_EQ(values(u), (std::vector<int>{99}));
}

TEST(Table, EraseWhileWalking) {
    mac_table t;
    for (int i = 0; i < 8; ++i) add(t, i, i);
    for (auto it = t.begin(); it != t.end();) {
        if (it->value % 2)
            it = t.erase(it);
        else
            ++it;
    }
    EXPECT_EQ(values(t), (std::vector<int>{0, 2, 4, 6}));
    // Erasing the current record after taking the next iterator.
    for (auto it = t.begin(); it != t.end();) {
        rec& r = *it++;
        if (r.value != 4) t.erase(&r);
    }
    EXPECT_EQ(values(t), (std::vector<int>{4}));
    EXPECT_EQ(find(t, 4)->value, 4);
    EXPECT_EQ(find(t, 0), nullptr);
}

TEST(Table, EraseIfCountsAndKeepsOrder) {
    mac_table t;
    for (int i = 0; i < 6; ++i) add(t, i, i);
    EXPECT_EQ(t.erase_if([](const rec& r) { return r.value == 0 || r.value == 3 || r.value == 5; }), 3u);
    EXPECT_EQ(values(t), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(find(t, 5), nullptr);
    EXPECT_EQ(t.erase_if([](const rec&) { return false; }), 0u);
    EXPECT_EQ(t.erase_if([](const rec&) { return true; }), 3u);
    EXPECT_TRUE(t.empty());
}

TEST(Table, RekeyMovesRecordToTheEnd) {
    mac_table t;
    rec* a = add(t, 1, 10);
    add(t, 2, 20);
    add(t, 3, 30);
    t.rekey(a, [](rec& r) { r.mac = mac_of(9); });
    EXPECT_EQ(find(t, 1), nullptr);
    EXPECT_EQ(find(t, 9), a);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(values(t), (std::vector<int>{20, 30, 10}));
    t.erase(a);  // found under its new key
    EXPECT_EQ(values(t), (std::vector<int>{20, 30}));
}

TEST(Table, StableSortKeepsOrderOfEqualRecords) {
    mac_table t;
    const int order[] = {1, 3, 2, 3, 1, 2, 3};
    for (int i = 0; i < 7; ++i) add(t, i, order[i] * 10 + i);  // tens: sort key, units: insertion
    t.stable_sort([](const rec& a, const rec& b) { return a.value / 10 > b.value / 10; });
    EXPECT_EQ(values(t), (std::vector<int>{31, 33, 36, 22, 25, 10, 14}));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(find(t, i)->value, order[i] * 10 + i);
    add(t, 8, 0);  // the sorted order is kept and new records go last
    t.erase(find(t, 3));
    EXPECT_EQ(values(t), (std::vector<int>{31, 36, 22, 25, 10, 14, 0}));
}

TEST(Table, ReleasesRecordsItOwns) {
    auto owner = std::make_shared<int>(0);
    {
        mac_table t;
        for (int i = 0; i < 4; ++i) add(t, i, i)->owned = owner;
        auto adopted = std::make_unique<rec>();
        adopted->mac = mac_of(9);
        adopted->owned = owner;
        rec* raw = adopted.get();
        EXPECT_EQ(t.adopt(std::move(adopted)), raw);
        EXPECT_EQ(find(t, 9), raw);
        EXPECT_EQ(owner.use_count(), 6);

        t.erase(find(t, 0));
        EXPECT_EQ(owner.use_count(), 5);
        t.erase_if([](const rec& r) { return r.value == 1; });
        EXPECT_EQ(owner.use_count(), 4);
        t.clear();
        EXPECT_EQ(owner.use_count(), 1);
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(find(t, 2), nullptr);
        add(t, 2, 2)->owned = owner;
    }
    EXPECT_EQ(owner.use_count(), 1);  // the destructor released the rest
}

TEST(Table, LookupsHoldWhileTheIndexGrowsAndShrinks) {
    // Enough records for the buckets to double many times, then few enough
    // for them to halve as often; every record stays findable throughout.
    struct wide {
        std::array<uint8_t, 4> key;
        int value;
    };
    table<wide, bytes_key<&wide::key>> t;
    auto key_of = [](int i) {
        return std::array<uint8_t, 4>{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 1};
    };
    auto found = [&](int i) {
        const auto k = key_of(i);
        const wide* w = t.find(k.data(), k.size());
        return w && w->value == i;
    };
    constexpr int N = 5000;
    for (int i = 0; i < N; ++i) t.add([&](wide& w) {
        w.key = key_of(i);
        w.value = i;
    });
    for (int i = 0; i < N; ++i) ASSERT_TRUE(found(i)) << i;
    EXPECT_EQ(t.erase_if([](const wide& w) { return w.value % 97 != 0; }), static_cast<std::size_t>(N - 52));
    for (int i = 0; i < N; ++i) ASSERT_EQ(found(i), i % 97 == 0) << i;
    int previous = -1;
    for (const wide& w : t) {
        EXPECT_GT(w.value, previous);  // walk order untouched by the index
        previous = w.value;
    }
    t.add([&](wide& w) {
        w.key = key_of(1);
        w.value = 1;
    });
    EXPECT_TRUE(found(1));
    EXPECT_EQ(t.size(), 53u);
}

// ---- heap cost of the records, as registrations make them ----

// Bytes the allocator has handed out, mapped chunks included.
// What the heap holds once the control loop has freed what the relay view
// retired (it does so once a pass).
std::size_t heap_in_use();
std::size_t settled_heap(sn_context& ctx) {
    relay_view_pass(ctx);
    return heap_in_use();
}

std::size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// The supernode's handlers fed with REGISTER_SUPERs from one loopback
// sender, the logs silenced. Every edge carries an address of its own (so
// that all of them are in the address index) unless it asks for one.
class RecordHeapCost : public handler_test {
protected:
    void SetUp() override {
#ifdef QEV_HEAP_FIGURES_OFF
        GTEST_SKIP() << "allocation sizes differ under AddressSanitizer";
#endif
        handler_test::SetUp();
        ctx.limits.max_edges = ctx.limits.max_community_edges = 1 << 20;
    }

    void register_edge(const char* community, uint32_t n, bool asks_for_address = false) {
        const common_header hdr = make_header(community, MSG_TYPE_REGISTER_SUPER);
        msg_register_super reg{};
        reg.cookie = n;
        reg.edge_mac = {0x02, 0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        reg.tap_addr = asks_for_address ? 0 : 0x0A000000u | (n & 0xFFFFFF);
        reg.tap_prefix = 8;
        std::snprintf(reg.desc.data(), reg.desc.size(), "edge-%u", n);
        uint8_t wire[MAX_DATAGRAM];
        std::size_t len = 0;
        encode_register_super(wire, len, hdr, reg);
        process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender.addr), sizeof sender.addr, ctx.main_sock, wire,
                    len, NOW);
    }

    static constexpr int64_t NOW = 1700000000;
    log_capture quiet{-1};
    loopback_endpoint sender;  // never reads: the ACKs pile up and are dropped
};

// The table's record with its indexes takes at most 256 bytes; the relay
// view adds the edge's view record (its destination inside, a 128-byte
// chunk) and its slot in the view's MAC index (16 bytes at a load of 1/2
// to 3/4 of its shard, up to 32): 432 in all.
TEST_F(RecordHeapCost, EdgeWithItsIndexEntriesAndViewRecordTakesAtMost432Bytes) {
    constexpr uint32_t EDGES = 100000;
    register_edge("mem", 0);  // the community and its first edge
    community_entry* comm = ctx.communities.find("mem", 3);
    ASSERT_NE(comm, nullptr);
    const std::size_t before = settled_heap(ctx);
    for (uint32_t n = 1; n < EDGES; ++n) register_edge("mem", n);
    register_edge("mem", EDGES, true);  // sorts them all into the order by host part
    const std::size_t after = settled_heap(ctx);

    ASSERT_EQ(comm->edges.size(), EDGES + 1);
    EXPECT_EQ(first_edge_with_address(comm->edges, 0x0A000000u | 4242)->cookie, 4242u);
    EXPECT_TRUE(edge_address_held(comm->edges, 0x0A000000u | (EDGES - 1)));
    const double per_edge = static_cast<double>(after - before) / EDGES;
    RecordProperty("bytes_per_edge", std::to_string(per_edge));
    EXPECT_LE(per_edge, 432.0);
}

// An on-demand community, measured with the one edge that made it: the
// record in its 336-byte chunk, its share of the community index's buckets
// (under 8 bytes) and the edge (240, its buckets inside the table), 592 so
// far; and the relay view's part: the community's view record (a 112-byte
// chunk), its worker slot (64, cache-line aligned: up to 128 with the
// allocator's alignment), its slot in the view's community index (up to
// 32), its edge index's directory and first shard (32 + 96) and the edge's
// view record (128): 1120 in all. Anything more that a community would
// bring along, a key schedule (a 272-byte chunk) or published keys for a
// community without any (1 KB), would break it.
TEST_F(RecordHeapCost, OnDemandCommunityWithItsFirstEdgeAndViewTakesAtMost1120Bytes) {
    constexpr int COMMUNITIES = 30000;
    char name[COMMUNITY_NAME_SIZE];
    register_edge("warm-up", 1);
    const std::size_t communities_before = ctx.communities.size();
    const std::size_t before = settled_heap(ctx);
    for (int i = 0; i < COMMUNITIES; ++i) {
        std::snprintf(name, sizeof name, "c-%d", i);
        register_edge(name, 1);
    }
    const std::size_t after = settled_heap(ctx);

    ASSERT_EQ(ctx.communities.size(), communities_before + COMMUNITIES);
    const community_entry* last = ctx.communities.find(name, std::strlen(name));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->edges.size(), 1u);
    const double per_community = static_cast<double>(after - before) / COMMUNITIES;
    RecordProperty("bytes_per_community", std::to_string(per_community));
    EXPECT_LE(per_community, 1120.0);
}

// An association of a remote edge, as forwarded registrations of one member
// make them: the 80-byte record with its links in a 112-byte chunk, its
// share of the key buckets (up to 8) and nothing per record in the census
// (one entry per sending supernode), 120; and its record in the relay view
// (a 64-byte chunk) with its index slot and its share of the directory (up
// to 40): 224. The bound in sn_limits is reckoned with it.
TEST_F(RecordHeapCost, AssociationWithItsViewRecordTakesAtMost224Bytes) {
    constexpr uint32_t ASSOCIATIONS = 100000;
    ctx.limits.max_remote_edges = ASSOCIATIONS;
    community_entry& comm = add_community(ctx, "remote");
    sockaddr_in member{};
    member.sin_family = AF_INET;
    member.sin_port = htons(7654);
    member.sin_addr.s_addr = htonl(0xC0000201u);
    const auto* addr = reinterpret_cast<const sockaddr*>(&member);
    associate_remote_edge(ctx, comm, {0x02, 0xEE, 0, 0, 0, 0}, addr, sizeof member, nullptr, NOW);
    const std::size_t before = settled_heap(ctx);
    for (uint32_t n = 1; n <= ASSOCIATIONS - 1; ++n)
        associate_remote_edge(ctx, comm,
                              {0x02, 0xEE, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                              addr, sizeof member, nullptr, NOW);
    const std::size_t after = settled_heap(ctx);

    ASSERT_EQ(comm.remote_edges.size(), ASSOCIATIONS);
    const double per_association = static_cast<double>(after - before) / (ASSOCIATIONS - 1);
    RecordProperty("bytes_per_association", std::to_string(per_association));
    EXPECT_LE(per_association, 224.0);
}

}  // namespace
