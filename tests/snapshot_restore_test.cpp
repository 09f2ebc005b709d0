// Merging a snapshot into the state that options and community list made:
// the configuration decides what exists, the snapshot what it held.
#include "qev/state_snapshot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "communities.h"
#include "qev/auth.h"
#include "qev/auto_ip.h"
#include "qev/edge_index.h"
#include "qev/options.h"
#include "qev/relay_view_feed.h"
#include "snapshot_support.h"
#include "test_edge.h"
#include "view_check.h"

namespace {

const std::string KEY_A = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
const std::string KEY_B(43, '-');
const std::string KEY_C(43, 'A');

uint32_t host_ip(const char* dotted) {
    return ntohl(inet_addr(dotted));
}

struct merge_case {
    const char* name;
    std::string list_before;
    std::string list_after;
    // Edges (and anything else) the stopped supernode held; by default two
    // edges in each community without users and one per user in the others.
    std::function<void(sn_context&)> prepare = nullptr;
    std::function<void(sn_context&)> configure = nullptr;
    bool restored = true;
    // Edges restored per community; -1: the community is not there.
    std::vector<std::pair<const char*, int>> edges = {};
    std::optional<bool> key_time_kept = std::nullopt;
    std::function<void(const sn_context&)> check = nullptr;
    int64_t age = 5;
};

// The edges a registration would have left: a user's carries the user's
// public key at the head of its token.
void add_default_edges(sn_context& ctx) {
    uint8_t n = 0;
    auto add = [&](community_entry& c) -> peer_entry& {
        ++n;
        return add_snapshot_edge(ctx, c, n, static_cast<uint16_t>(40000 + n), snapshot_test::NOW - 1);
    };
    for (community_entry& c : ctx.communities) {
        if (c.is_federation) continue;
        if (c.users.empty()) {
            add(c);
            add(c);
            continue;
        }
        for (const user_entry& u : c.users) {
            peer_entry& e = add(c);
            e.auth.scheme = AUTH_USER_PASSWORD;
            e.auth.token_size = 48;
            std::copy(u.public_key.begin(), u.public_key.end(), e.auth.token.begin());
        }
    }
}

community_entry& on_demand(sn_context& ctx, const char* name) {
    community_entry& c = add_community(ctx, name, {.header_mode = HEADER_MODE_PLAIN, .purgeable = 1});
    assign_community_subnet(ctx, c);
    return c;
}

const merge_case MERGES[] = {
    {.name = "listed_communities_come_back",
     .list_before = "alpha\nbravo\n",
     .list_after = "alpha\nbravo\n",
     .edges = {{"alpha", 2}, {"bravo", 2}},
     .key_time_kept = true},
    {.name = "removed_from_the_list_meanwhile",
     .list_before = "alpha\nbravo\n",
     .list_after = "alpha\n",
     .edges = {{"alpha", 2}, {"bravo", -1}}},
    {.name = "on_demand_still_admitted",
     .list_before = "alpha\nc.*\n",
     .list_after = "alpha\nc.*\n",
     .prepare = [](sn_context& c) { on_demand(c, "charlie"); },
     .edges = {{"alpha", 2}, {"charlie", 2}},
     .check = [](const sn_context& c) { EXPECT_EQ(c.communities.find("charlie")->purgeable, 1); }},
    {.name = "on_demand_no_longer_admitted",
     .list_before = "alpha\nc.*\n",
     .list_after = "alpha\n",
     .prepare = [](sn_context& c) { on_demand(c, "charlie"); },
     .edges = {{"alpha", 2}, {"charlie", -1}}},
    {.name = "listed_before_admitted_now",
     .list_before = "alpha\ncharlie\n",
     .list_after = "alpha\nc.*\n",
     .edges = {{"alpha", 2}, {"charlie", 2}},
     .check = [](const sn_context& c) { EXPECT_EQ(c.communities.find("charlie")->purgeable, 1); }},
    {.name = "on_demand_without_a_list",
     .list_before = "",
     .list_after = "",
     .prepare = [](sn_context& c) { on_demand(c, "charlie"); },
     .edges = {{"charlie", 2}}},
    {.name = "list_fixes_another_subnet",
     .list_before = "alpha 10.1.0.0/24\n",
     .list_after = "alpha 10.2.0.0/24\n",
     .edges = {{"alpha", 0}},
     .check = [](const sn_context& c) { EXPECT_EQ(c.communities.find("alpha")->subnet.net_ip, host_ip("10.2.0.0")); }},
    {.name = "list_fixes_another_subnet_and_drops_a_user",
     .list_before = "alpha 10.1.0.0/24\n* alice " + KEY_A + "\n* bob " + KEY_B + "\n",
     .list_after = "alpha 10.2.0.0/24\n* alice " + KEY_A + "\n",
     .edges = {{"alpha", 0}},
     .key_time_kept = false},
    {.name = "list_fixes_the_same_subnet",
     .list_before = "alpha 10.1.0.0/24\n",
     .list_after = "alpha 10.1.0.0/24\n",
     .edges = {{"alpha", 2}}},
    {.name = "restored_subnet_and_header_mode_kept",
     .list_before = "alpha\n",
     .list_after = "alpha\n",
     .prepare =
         [](sn_context& c) {
             community_entry& a = *c.communities.find("alpha");
             set_community_subnet(c.communities, a, ipv4_net{host_ip("10.200.7.0"), 24});
             a.header_mode = HEADER_MODE_PLAIN;
             view_follow_community(a);
         },
     .edges = {{"alpha", 2}},
     .check =
         [](const sn_context& c) {
             const community_entry& a = *c.communities.find("alpha");
             EXPECT_EQ(a.subnet.net_ip, host_ip("10.200.7.0"));
             EXPECT_EQ(a.header_mode, HEADER_MODE_PLAIN);
         }},
    {.name = "new_community_gives_way_to_a_restored_subnet",
     .list_before = "alpha\n",
     .list_after = "alpha\ndelta\n",
     .prepare =
         [](sn_context& c) {
             // alpha held the sub-network the address service gives delta.
             temp_dir scratch;
             sn_context probe;
             make_started_state(probe, scratch, "alpha\ndelta\n");
             const ipv4_net taken = probe.communities.find("delta")->subnet;
             sn_context_term(probe);
             set_community_subnet(c.communities, *c.communities.find("alpha"), taken);
         },
     .edges = {{"alpha", 2}, {"delta", 0}},
     .check =
         [](const sn_context& c) {
             const community_entry& a = *c.communities.find("alpha");
             const community_entry& d = *c.communities.find("delta");
             EXPECT_NE(a.subnet.net_ip, d.subnet.net_ip);
             EXPECT_FALSE(other_block_overlaps(c.communities, d, d.subnet.net_ip, d.subnet.net_ip + 255));
         }},
    {.name = "foreign_federation_refused",
     .list_before = "alpha\n",
     .list_after = "alpha\n",
     .configure = [](sn_context& c) { set_option(c, 'F', "Elsewhere"); },
     .restored = false},
    {.name = "auto_ip_range_differs_refused",
     .list_before = "alpha\n",
     .list_after = "alpha\n",
     .configure = [](sn_context& c) { set_option(c, 'a', "10.64.0.0-10.64.255.0/24"); },
     .restored = false},
    {.name = "too_old_refused", .list_before = "alpha\n", .list_after = "alpha\n", .restored = false, .age = 61},
    {.name = "edges_beyond_the_bound_refused",
     .list_before = "alpha\n",
     .list_after = "alpha\n",
     .configure = [](sn_context& c) { c.limits.max_community_edges = 1; },
     .restored = false},
    {.name = "user_removed",
     .list_before = "alpha\n* alice " + KEY_A + "\n* bob " + KEY_B + "\n",
     .list_after = "alpha\n* alice " + KEY_A + "\n",
     .edges = {{"alpha", 0}},  // the key time moves and the community is rebuilt
     .key_time_kept = false},
    {.name = "user_rekeyed",
     .list_before = "alpha\n* alice " + KEY_A + "\n* bob " + KEY_B + "\n",
     .list_after = "alpha\n* alice " + KEY_A + "\n* bob " + KEY_C + "\n",
     .edges = {{"alpha", 0}},  // the key time moves and the community is rebuilt
     .key_time_kept = false},
    {.name = "user_added",
     .list_before = "alpha\n* alice " + KEY_A + "\n",
     .list_after = "alpha\n* alice " + KEY_A + "\n* bob " + KEY_B + "\n",
     .edges = {{"alpha", 1}},
     .key_time_kept = true},
    {.name = "users_gone_from_the_community",
     .list_before = "alpha\n* alice " + KEY_A + "\n",
     .list_after = "alpha\n",
     .edges = {{"alpha", 0}}},
};

void PrintTo(const merge_case& c, std::ostream* os) {
    *os << c.name;
}

class SnapshotMerge : public snapshot_test, public ::testing::WithParamInterface<merge_case> {};

TEST_P(SnapshotMerge, FollowsTheConfiguration) {
    const merge_case& c = GetParam();
    make_started_state(before, dir, c.list_before);
    if (c.prepare) c.prepare(before);
    add_default_edges(before);
    before.key_time = 1111;
    const std::vector<uint8_t> snap = take();

    temp_dir other;
    make_started_state(after, other, c.list_after);
    if (c.configure) c.configure(after);
    const uint32_t fresh_key_time = after.key_time;
    ASSERT_EQ(restore(snap, NOW + c.age), c.restored) << log;
    if (!c.restored) {
        EXPECT_NE(log.find("snapshot refused: "), std::string::npos) << log;
        EXPECT_EQ(after.key_time, fresh_key_time);
        for (const community_entry& comm : after.communities) EXPECT_EQ(comm.edges.size(), 0u) << comm.name();
        return;
    }
    for (const auto& [name, count] : c.edges) {
        const community_entry* comm = after.communities.find(name);
        if (count < 0) {
            EXPECT_EQ(comm, nullptr) << name;
            continue;
        }
        ASSERT_NE(comm, nullptr) << name;
        EXPECT_EQ(comm->edges.size(), static_cast<std::size_t>(count)) << name;
    }
    if (c.key_time_kept) {
        EXPECT_EQ(after.key_time == 1111, *c.key_time_kept) << after.key_time;
    }
    if (c.check) c.check(after);
}

INSTANTIATE_TEST_SUITE_P(Rules, SnapshotMerge, ::testing::ValuesIn(MERGES),
                         [](const ::testing::TestParamInfo<merge_case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

class SnapshotSupernodes : public snapshot_test {};

// A supernode given with -l again takes back its record's state (MAC,
// cookie, stamps), stays the operator's (never purged); one that no -l
// names any more comes back as a record the purge may take.
TEST_F(SnapshotSupernodes, MergeIntoTheRecordsOfMinusL) {
    make_started_state(before, dir, "");
    set_option(before, 'l', "127.0.0.1:41000");
    peer_entry& listed = *before.federation->edges.begin();
    before.federation->edges.rekey(&listed, [](peer_entry& e) { e.mac = make_mac(0x02, 0x55, 0, 0, 0, 1); });
    listed.cookie = 0xABCD;
    listed.last_seen = NOW - 3;
    peer_replay_cell(before.federation->edges, listed) = 0x6553f10000000010ULL;
    add_snapshot_supernode(before, 2, 41001, NOW - 4);
    view_follow_supernodes(before);
    const std::vector<uint8_t> snap = take();

    temp_dir other;
    make_started_state(after, other, "");
    set_option(after, 'l', "127.0.0.1:41000");
    ASSERT_TRUE(restore(snap)) << log;
    EXPECT_NE(log.find(", 2 supernodes from snapshot"), std::string::npos) << log;
    ASSERT_EQ(after.federation->edges.size(), 2u);
    const peer_entry* merged = after.federation->edges.find(make_mac(0x02, 0x55, 0, 0, 0, 1).data(), 6);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->host_text.str(), "127.0.0.1:41000");
    EXPECT_EQ(merged->purgeable, 0);
    EXPECT_EQ(merged->cookie, 0xABCDu);
    EXPECT_EQ(merged->last_seen, NOW - 3);
    EXPECT_EQ(peer_replay_cell(after.federation->edges, const_cast<peer_entry&>(*merged)).load(),
              0x6553f10000000010ULL);
    const peer_entry* learned = after.federation->edges.find(make_mac(0x02, 0x55, 0, 0, 0, 2).data(), 6);
    ASSERT_NE(learned, nullptr);
    EXPECT_EQ(learned->purgeable, 1);
    EXPECT_TRUE(learned->host_text.empty());
}

TEST_F(SnapshotSupernodes, AMinusLThatLeadsElsewhereNowTakesNothing) {
    make_started_state(before, dir, "");
    set_option(before, 'l', "127.0.0.1:41000");
    peer_entry& listed = *before.federation->edges.begin();
    listed.cookie = 0xABCD;
    const std::vector<uint8_t> snap = take();

    temp_dir other;
    make_started_state(after, other, "");
    // The same text cannot resolve elsewhere here; the record of another
    // address given with -l stands for it.
    set_option(after, 'l', "127.0.0.2:41000");
    after.federation->edges.begin()->host_text = "127.0.0.1:41000";
    ASSERT_TRUE(restore(snap)) << log;
    ASSERT_EQ(after.federation->edges.size(), 1u);
    EXPECT_NE(after.federation->edges.begin()->cookie, 0xABCDu);
    EXPECT_EQ(after.federation->edges.begin()->sockaddr.addr[3], 2);
}

}  // namespace
