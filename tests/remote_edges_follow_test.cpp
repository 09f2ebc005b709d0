// Associations that follow a moving edge: a claim from another supernode
// replaces one unchanged for the hold-down, waits within it (and is applied
// by the control loop's pass unless the named supernode confirms first), a
// confirmation renews the age, an association not confirmed lately or
// naming a record that is gone is not used -- on the table's path and the
// workers' view alike -- and --federation-forward all keeps the rules the
// federation always had.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "communities.h"
#include "handler_test.h"
#include "loopback_endpoint.h"
#include "qev/relay_view.h"
#include "qev/remote_edges.h"
#include "qev/send.h"
#include "view_check.h"

namespace {

constexpr int64_t T0 = 1700000000;
const mac_address EDGE{0x02, 0xEE, 0, 0, 0, 7};

class FollowingEdges : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        room = &add_community(ctx, "room");
        for (std::size_t i = 0; i < sn.size(); ++i)
            rec[i] = &add_peer_at(ctx.federation->edges, {0x02, 0x5E, 0, 0, 0, static_cast<uint8_t>(i + 1)}, sn[i], T0);
    }
    // A forwarded registration (or PEER_INFO) for EDGE from supernode i.
    association claim(std::size_t i, int64_t t) {
        return associate_remote_edge(ctx, *room, EDGE, reinterpret_cast<const sockaddr*>(&sn[i].addr),
                                     sizeof sn[i].addr, rec[i], t);
    }
    const remote_edge_entry* entry() const { return room->remote_edges.find(EDGE.data(), EDGE.size()); }
    // Which supernode the association names (its address), -1 none.
    int named() const {
        const remote_edge_entry* r = entry();
        if (!r) return -1;
        for (std::size_t i = 0; i < sn.size(); ++i)
            if (r->sn_addr_len == static_cast<int>(sizeof sn[i].addr) &&
                std::memcmp(r->sn_addr.data(), &sn[i].addr, sizeof sn[i].addr) == 0)
                return static_cast<int>(i);
        return -1;
    }
    // Whether frames for EDGE go to its supernode at t: the table's path
    // and the workers' view must say the same.
    bool usable(int64_t t) {
        const remote_edge_entry* r = entry();
        const bool table = r && remote_edge_usable(ctx, *r, t);
        const rv_community* view = room->remote_edges.hooks().view;
        const rv_association* a = view ? relay_view_find_association(*view, EDGE) : nullptr;
        const bool workers = a && relay_view_association_usable(ctx.federation->edges.hooks().view, *a, t);
        EXPECT_EQ(table, workers) << "the view disagrees with the table at +" << t - T0;
        return table;
    }
    uint64_t changes() const { return ctx.communities.hooks().remote.changes; }

    community_entry* room = nullptr;
    std::array<loopback_endpoint, 3> sn;
    std::array<peer_entry*, 3> rec{};
};

// One step of a case: a claim from a supernode, the control loop's pass, or
// a look at the association; each at a time after T0.
enum class step_kind : uint8_t { claim, pass, look };
struct step {
    step_kind kind;
    int64_t at;
    int from_or_named;        // claim: the supernode; look: the one named
    association result = association::known;  // claim only
    bool used = true;                          // look only
};
struct follow_case {
    const char* name;
    bool forward_all;
    std::vector<step> steps;
    uint64_t changes;
};

step claim_at(int64_t at, int from, association result) { return {step_kind::claim, at, from, result}; }
step pass_at(int64_t at) { return {step_kind::pass, at, 0}; }
step look_at(int64_t at, int named, bool used) { return {step_kind::look, at, named, association::known, used}; }

TEST_F(FollowingEdges, AssociationRulesByCase) {
    using a = association;
    const follow_case cases[] = {
        {"replaced after the hold time",
         false,
         {claim_at(0, 0, a::added), claim_at(10, 1, a::moved), look_at(10, 1, true)},
         1},
        {"kept within the hold time, the claim applied by the pass when it ends",
         false,
         {claim_at(0, 0, a::added), claim_at(4, 1, a::pending), look_at(4, 0, true), pass_at(9), look_at(9, 0, true), pass_at(10),
          look_at(10, 1, true)},
         1},
        {"the newest claim within the hold time is the one applied",
         false,
         {claim_at(0, 0, a::added), claim_at(3, 1, a::pending), claim_at(6, 2, a::pending), pass_at(10), look_at(10, 2, true)},
         1},
        {"the named supernode confirms within the hold time: the claim is dropped",
         false,
         {claim_at(0, 0, a::added), claim_at(4, 1, a::pending), claim_at(7, 0, a::confirmed), pass_at(10), pass_at(30),
          look_at(30, 0, true)},
         0},
        {"refreshed by its own supernode: its age counts from the confirmation",
         false,
         {claim_at(0, 0, a::added), claim_at(50, 0, a::confirmed), look_at(109, 0, true), look_at(110, 0, false),
          claim_at(115, 0, a::confirmed), look_at(115, 0, true)},
         0},
        {"not confirmed for 60 s: not used",
         false,
         {claim_at(0, 0, a::added), look_at(59, 0, true), look_at(60, 0, false)},
         0},
        {"after a move the hold time starts again",
         false,
         {claim_at(0, 0, a::added), claim_at(20, 1, a::moved), claim_at(25, 0, a::pending), pass_at(29), look_at(29, 1, true),
          pass_at(30), look_at(30, 0, true)},
         2},
        {"--federation-forward all: set once, never renewed, moved nor left unused",
         true,
         {claim_at(0, 0, a::added), claim_at(5, 1, a::known), claim_at(20, 1, a::known), claim_at(30, 0, a::known), pass_at(40),
          look_at(40, 0, true), look_at(179, 0, true)},
         0},
    };
    for (const follow_case& c : cases) {
        SCOPED_TRACE(c.name);
        room->remote_edges.clear();
        ctx.communities.hooks().remote.changes = 0;
        ctx.communities.hooks().remote.pending.clear();
        ctx.federation_forward_all = c.forward_all;
        for (const step& s : c.steps) {
            SCOPED_TRACE("+" + std::to_string(s.at));
            switch (s.kind) {
                case step_kind::claim:
                    EXPECT_EQ(claim(static_cast<std::size_t>(s.from_or_named), T0 + s.at), s.result);
                    break;
                case step_kind::pass:
                    remote_edges_pending_pass(ctx, T0 + s.at);
                    break;
                case step_kind::look:
                    EXPECT_EQ(named(), s.from_or_named);
                    EXPECT_EQ(usable(T0 + s.at), s.used);
                    break;
            }
        }
        EXPECT_EQ(changes(), c.changes);
        if (c.forward_all) {
            EXPECT_EQ(entry()->last_seen, T0) << "last_seen is set once";
        }
    }
}

// An edge registered with two supernodes at once, each forwarding every
// second in turn: its association changes at most once per hold-down.
TEST_F(FollowingEdges, DualRegistrationChangesAtMostOncePerHoldDown) {
    int64_t last_change = 0;  // made: it named its first supernode then
    uint64_t seen = 0;
    claim(0, T0);
    for (int64_t t = 1; t <= 120; ++t) {
        // The second one twice as often: the first does not hold it by confirming.
        claim(t % 3 == 0 ? 0 : 1, T0 + t);
        remote_edges_pending_pass(ctx, T0 + t);
        if (changes() != seen) {
            EXPECT_EQ(changes(), seen + 1) << "one change at +" << t;
            EXPECT_GE(t - last_change, ASSOCIATION_HOLD_DOWN) << "at +" << t;
            last_change = t;
            seen = changes();
        }
    }
    EXPECT_GE(seen, 1u);
    EXPECT_LE(seen, 12u);
}

// A supernode purged and a successor at its address: the association made
// for the first names no record now (on both paths), and the successor's
// claim takes it over at once.
TEST_F(FollowingEdges, APurgedSupernodeLeavesNoAssociationNamingItsSuccessor) {
    EXPECT_EQ(claim(0, T0), association::added);
    const mac_address first_mac = rec[0]->mac;
    ctx.federation->edges.erase(rec[0]);
    rec[0] = &add_peer_at(ctx.federation->edges, {0x02, 0x5E, 0, 0, 0, 9}, sn[0], T0 + 1);
    ASSERT_NE(rec[0]->mac, first_mac);
    EXPECT_EQ(named(), 0) << "the address stays";
    EXPECT_FALSE(usable(T0 + 2)) << "but not the record it was made for";
    EXPECT_EQ(claim(0, T0 + 3), association::moved);
    EXPECT_TRUE(usable(T0 + 3));
    EXPECT_EQ(changes(), 1u);
}

// A frame for an edge whose association is not used goes to every
// federated supernode, as with no association; one in use, to its own.
TEST_F(FollowingEdges, AnUnusedAssociationSendsFramesToEverySupernode) {
    claim(0, T0);
    const uint8_t frame[64] = {1, 2, 3};
    auto to = [&](relayed why) { return static_cast<uint64_t>(ctx.counters.relayed[static_cast<std::size_t>(why)]); };
    for (peer_entry* r : rec) r->last_seen = T0 + 59;
    view_follow_supernodes(ctx);
    ASSERT_EQ(forward_unicast(ctx, room, EDGE, false, frame, sizeof frame, T0 + 59, relayed::frame_unicast), 0);
    EXPECT_EQ(to(relayed::to_supernode_remote_edge), 1u);
    EXPECT_EQ(to(relayed::to_supernode_unknown), 0u);
    EXPECT_TRUE(sn[0].next(1000).has_value());
    EXPECT_TRUE(sn[1].silent());

    ASSERT_EQ(forward_unicast(ctx, room, EDGE, false, frame, sizeof frame, T0 + 60, relayed::frame_unicast), 0);
    EXPECT_EQ(to(relayed::to_supernode_remote_edge), 1u);
    EXPECT_EQ(to(relayed::to_supernode_unknown), 3u);
    for (loopback_endpoint& e : sn) EXPECT_TRUE(e.next(1000).has_value());
}

}  // namespace
