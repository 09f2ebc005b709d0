#include "qev/purge.h"
#include "view_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "qev/federation.h"
#include "qev/log.h"
#include "qev/main_loop.h"

namespace {

// Records are stamped as NOW minus an age, so limits can be checked to the second without
// depending on the clock.
constexpr int64_t NOW = 1700000000;

// The number in the last byte is the whole identity of a test peer; 0x02 in the first marks a
// locally administered unicast address.
mac_address mac_of(uint8_t n) { return mac_address{0x02, 0, 0, 0, 0, n}; }

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Peers can expire unless purgeable is 0. The returned entry lets a caller set further fields,
// such as host_text.
peer_entry* add_peer(peer_table& t, uint8_t n, int64_t last_seen, uint8_t purgeable = 1) {
    return t.add([&](peer_entry& p) {
        p.mac = mac_of(n);
        p.last_seen = last_seen;
        p.purgeable = purgeable;
    });
}

bool has_peer(const peer_table& t, uint8_t n) {
    mac_address m = mac_of(n);
    return t.find(m.data(), m.size()) != nullptr;
}

// Associations live in their own table, so the same number can be both an edge and an association
// of one community.
bool has_association(const community_entry& c, uint8_t n) {
    mac_address m = mac_of(n);
    return c.remote_edges.find(m.data(), m.size()) != nullptr;
}

// This has to equal the logged sentence word for word; a change of wording in the purge code must
// be repeated here.
std::string totals_line(long edges, long associations) {
    return "purge_expired_communities removed " + std::to_string(edges) +
           " locally registered edges and " + std::to_string(associations) +
           " remotely associated edges";
}

class purge_test : public ::testing::Test {
protected:
    void SetUp() override {
        make_ready_context(ctx);
    }
    void TearDown() override {
        EXPECT_VIEW_MATCHES(ctx);
        sn_context_term(ctx);
    }

    community_entry* find_community(const char* name) {
        return ctx.communities.find(std::string_view(name));
    }

    sn_context ctx;
};

// Each case is one record in the same pass, so the totals line checks the
// count as well as the boundary.
TEST_F(purge_test, edges_and_associations_expire_strictly_after_their_limits) {
    struct edge_case {
        int64_t age;
        uint8_t purgeable;
        bool kept;
    };
    const std::vector<edge_case> edges = {
        {0, 1, true}, {60, 1, true}, {61, 1, false}, {5000, 1, false}, {5000, 0, true},
    };
    struct assoc_case {
        int64_t age;
        bool kept;
    };
    const std::vector<assoc_case> assocs = {{180, true}, {181, false}, {1000, false}};

    community_entry& c = add_community(ctx, "fixed");
    for (std::size_t i = 0; i < edges.size(); ++i)
        add_peer(c.edges, static_cast<uint8_t>(i), NOW - edges[i].age, edges[i].purgeable);
    for (std::size_t i = 0; i < assocs.size(); ++i)
        add_association(c, mac_of(static_cast<uint8_t>(i)), NOW - assocs[i].age);

    log_capture log(LOG_DEBUG);
    EXPECT_EQ(purge_expired_communities(ctx, NOW), 0);

    for (std::size_t i = 0; i < edges.size(); ++i)
        EXPECT_EQ(has_peer(c.edges, static_cast<uint8_t>(i)), edges[i].kept)
            << "edge aged " << edges[i].age << " purgeable " << int(edges[i].purgeable);
    for (std::size_t i = 0; i < assocs.size(); ++i)
        EXPECT_EQ(has_association(c, static_cast<uint8_t>(i)), assocs[i].kept)
            << "association aged " << assocs[i].age;
    EXPECT_TRUE(log.contains("purging old communities and edges"));
    EXPECT_TRUE(log.contains(totals_line(2, 2))) << log.text();
    // Every idle removal is announced to management as a peer event.
    EXPECT_EQ(occurrences(log.text(), "post topic=2 data0=1"), 2u);
}

TEST_F(purge_test, only_purgeable_communities_without_edges_are_removed) {
    community_entry& idle = add_community(ctx, "on-demand", {.purgeable = 1});
    add_peer(idle.edges, 1, NOW - 61);
    // Fresh associations go with their community and are not counted.
    add_association(idle, mac_of(1), NOW);
    add_association(idle, mac_of(2), NOW - 10);
    community_entry& busy = add_community(ctx, "busy", {.purgeable = 1});
    add_peer(busy.edges, 2, NOW - 60);
    add_community(ctx, "listed");

    log_capture log(LOG_DEBUG);
    purge_expired_communities(ctx, NOW);

    EXPECT_EQ(find_community("on-demand"), nullptr);
    EXPECT_NE(find_community("busy"), nullptr);
    EXPECT_NE(find_community("listed"), nullptr);
    EXPECT_NE(find_community(ctx.federation->name()), nullptr);
    EXPECT_TRUE(log.contains("purging idle community on-demand"));
    EXPECT_FALSE(log.contains("purging idle community listed"));
    EXPECT_TRUE(log.contains(totals_line(1, 0))) << log.text();
}

TEST_F(purge_test, community_purge_leaves_the_federation_alone) {
    community_entry& fed = *ctx.federation;
    add_peer(fed.edges, 1, 0);
    add_peer(fed.edges, 2, NOW - 1000);

    log_capture log(LOG_DEBUG);
    purge_expired_communities(ctx, NOW);

    EXPECT_EQ(fed.edges.size(), 2u);
    EXPECT_NE(find_community(fed.name()), nullptr);
    EXPECT_TRUE(log.contains(totals_line(0, 0)));
}

TEST(purge_registrations, silent_purgeable_supernodes_go_after_90_seconds) {
    peer_table t;
    add_peer(t, 1, NOW - 90);
    add_peer(t, 2, NOW - 91);
    add_peer(t, 3, 0, 0)->host_text = "sn.example:7654";  // given with -l

    log_capture log(LOG_DEBUG);
    EXPECT_EQ(purge_stale_registrations(t, NOW), 1u);
    EXPECT_TRUE(has_peer(t, 1));
    EXPECT_FALSE(has_peer(t, 2));
    EXPECT_TRUE(log.contains("Purging old registrations"));
    EXPECT_TRUE(log.contains("Remove 1 registrations"));
    EXPECT_TRUE(log.contains("post topic=2 data0=1"));

    // However long it stays silent, the -l supernode stays.
    EXPECT_EQ(purge_stale_registrations(t, NOW + 100000), 1u);
    EXPECT_TRUE(has_peer(t, 3));
    EXPECT_EQ(t.size(), 1u);
}

// Neither a fresh last_seen nor purgeable 0 protects a peer here, unlike in the expiry passes.
TEST(purge_peers, drop_all_peers_removes_and_announces_every_record) {
    peer_table t;
    add_peer(t, 1, NOW);
    add_peer(t, 2, 0);
    add_peer(t, 3, NOW, 0)->host_text = "sn.example:7654";

    log_capture log(LOG_DEBUG);
    EXPECT_EQ(drop_all_peers(t), 3u);
    EXPECT_TRUE(t.empty());
    // Dropped peers are announced with data0=2, expired ones with data0=1.
    EXPECT_EQ(occurrences(log.text(), "post topic=2 data0=2"), 3u);
    EXPECT_EQ(drop_all_peers(t), 0u);
}

TEST(purge_peers, shutdown_drops_the_peers_of_every_community) {
    sn_context ctx;
    make_ready_context(ctx);
    add_peer(ctx.federation->edges, 1, NOW, 0);
    community_entry& c = add_community(ctx, "members");
    add_peer(c.edges, 2, NOW);
    add_peer(c.edges, 3, NOW);

    log_capture log(LOG_DEBUG);
    EXPECT_EQ(drop_all_peers(ctx), 3u);
    EXPECT_EQ(occurrences(log.text(), "post topic=2 data0=2"), 3u);
    EXPECT_TRUE(ctx.federation->edges.empty() && c.edges.empty());
    sn_context_term(ctx);
    EXPECT_TRUE(ctx.communities.empty());
}



// ---- the purge in slices ----

// A clock that moves one nanosecond on every reading: with a slice of
// SLICE_READINGS nanoseconds, every slice ends after about that many times
// PURGE_CLOCK_EVERY records.
int64_t ticks = 0;
int64_t ticking_clock() { return ++ticks; }
constexpr int64_t SLICE_READINGS = 3;

mac_address wide_mac(uint16_t n) {
    return mac_address{0x02, 0, 0, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

class purge_slices : public purge_test {
protected:
    void SetUp() override {
        purge_test::SetUp();
        ctx.purge.clock_ns = ticking_clock;
        ctx.purge.slice_ns = SLICE_READINGS;
        ticks = 0;
        // Three on-demand communities of 400 edges and 400 associations,
        // every other one idle; the third has only idle edges, so it goes.
        for (const char* name : {"first", "second", "third"}) {
            community_entry& c = add_community(ctx, name, {.purgeable = 1});
            const bool all_idle = std::string(name) == "third";
            for (uint16_t i = 0; i < 400; ++i) {
                const bool idle = all_idle || i % 2 == 1;
                c.edges.add([&](peer_entry& p) {
                    p.mac = wide_mac(i);
                    p.purgeable = 1;
                    p.last_seen = idle ? NOW - PURGE_EDGE_IDLE_LIMIT - 1 : NOW;
                });
                add_association(c, wide_mac(i), idle ? NOW - PURGE_ASSOCIATION_AGE_LIMIT - 1 : NOW);
            }
        }
    }

    // Runs the round to its end, `between` after each slice that leaves it
    // going on; returns how many slices it took (bounded).
    template <class Between>
    int run_round(Between between) {
        purge_round_start(ctx);
        int slices = 1;
        while (purge_slice(ctx, NOW) && slices < 10000) {
            between();
            ++slices;
        }
        return slices;
    }

    void expect_purged() {
        for (const char* name : {"first", "second"}) {
            community_entry* c = find_community(name);
            ASSERT_NE(c, nullptr) << name;
            EXPECT_EQ(c->edges.size(), 200u) << name;
            EXPECT_EQ(c->remote_edges.size(), 200u) << name;
            for (const peer_entry& e : c->edges) EXPECT_EQ(e.last_seen, NOW);
        }
        EXPECT_EQ(find_community("third"), nullptr);
    }
};

// No slice walks more than its time allows, and the round still removes
// exactly what one walk of everything removes.
TEST_F(purge_slices, a_round_walks_in_slices_and_removes_what_one_walk_does) {
    log_capture log(LOG_DEBUG);
    const int slices = run_round([] {});
    // 2400 records and 3 communities, about 3 x 64 steps a slice.
    EXPECT_GE(slices, 2403 / (SLICE_READINGS * PURGE_CLOCK_EVERY));
    EXPECT_LE(slices, 2403 / ((SLICE_READINGS - 1) * PURGE_CLOCK_EVERY) + 2);
    expect_purged();
    EXPECT_TRUE(log.contains(totals_line(200 + 200 + 400, 200 + 200 + 400))) << log.text();
    EXPECT_FALSE(purge_round_active(ctx));
    EXPECT_LE(ctx.purge.longest_slice_ns, SLICE_READINGS + 1);
    EXPECT_EQ(ctx.purge.slices, static_cast<uint64_t>(slices));
}

// Between two slices the table path removes records of its own: the
// record the round would go on from, the community in hand. The round
// never follows a removed record (the sanitizer builds would tell), walks
// the community again from its start, or the communities again from the
// first, and leaves the tables as a whole walk does.
TEST_F(purge_slices, records_removed_between_slices_never_lose_the_round) {
    struct removal_case {
        const char* what;
        void (*remove)(sn_context&);
    } cases[] = {
        {"the record it would go on from",
         [](sn_context& c) {
             if (!c.communities.hooks().purge_hand) return;
             community_entry& in_hand = const_cast<community_entry&>(*c.communities.hooks().purge_hand);
             if (c.purge.next_count == 0) return;
             if (c.purge.phase == 0) {
                 peer_entry* e = in_hand.edges.find(c.purge.next.data(), c.purge.next.size());
                 if (e && e->last_seen != NOW) in_hand.edges.erase(e);
             } else {
                 remote_edge_entry* r = in_hand.remote_edges.find(c.purge.next.data(), c.purge.next.size());
                 if (r && r->last_seen != NOW) in_hand.remote_edges.erase(r);
             }
         }},
        {"the community in hand",
         [](sn_context& c) {
             const community_entry* in_hand = c.communities.hooks().purge_hand;
             if (in_hand && std::string(in_hand->name()) == "third")
                 c.communities.erase(const_cast<community_entry*>(in_hand));
         }},
    };
    for (const removal_case& rc : cases) {
        SCOPED_TRACE(rc.what);
        TearDown();
        SetUp();
        run_round([&] { rc.remove(ctx); });
        expect_purged();
        EXPECT_FALSE(purge_round_active(ctx));
    }
}

// A round under way delays the reordering of the communities, which would
// change the order under it; the loop's job tries again at its next pass.
TEST_F(purge_slices, the_reordering_waits_for_the_round) {
    periodic_table jobs = main_loop_jobs();
    for (periodic_job& j : jobs) j.last_run = NOW;
    periodic_job* reorder = nullptr;
    periodic_job* purge = nullptr;
    for (periodic_job& j : jobs) {
        if (std::string(j.name) == "reorder") reorder = &j;
        if (std::string(j.name) == "purge") purge = &j;
    }
    ASSERT_TRUE(reorder && purge);
    ASSERT_TRUE(purge->run(ctx, NOW));
    ASSERT_TRUE(purge_round_active(ctx));
    EXPECT_FALSE(reorder->run(ctx, NOW));
    while (purge_slice(ctx, NOW)) {
    }
    EXPECT_TRUE(reorder->run(ctx, NOW));
}

}  // namespace
