// Associations of remote edges: the first report of an edge stays, the
// bound over all communities and each sending supernode's share of it, the
// counted refusals, and the census that follows the records wherever they
// come and go.
#include "qev/remote_edges.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "communities.h"
#include "handler_test.h"
#include "view_check.h"
#include "log_capture.h"
#include "qev/purge.h"
#include "qev/wire.h"

namespace {

constexpr int64_t NOW = 1700000000;

mac_address edge(uint32_t n) {
    return {0x02, 0xEE, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

sockaddr_in supernode_addr(uint8_t last, uint16_t port = 7654) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(0xC0000200u | last);
    return sa;
}

wire_sock sender_of(const sockaddr_in& sa) {
    wire_sock s;
    sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, s);
    return s;
}

class RemoteEdges : public handler_test {
protected:
    void SetUp() override {
        handler_test::SetUp();
        // The rules of the bound and the census are those of either
        // setting; an association that stays as first made is all's.
        ctx.federation_forward_all = true;
        room = &add_community(ctx, "room");
    }
    // A record in the federation's list; only their number matters here.
    void federate(uint8_t n, bool dormant = false) {
        ctx.federation->edges.add([&](peer_entry& p) {
            p.mac = {0x02, 0x5E, 0, 0, 0, n};
            p.dormant = dormant ? 1 : 0;
        });
    }
    association from(const sockaddr_in& sa, uint32_t n, community_entry* comm = nullptr, int64_t now = NOW) {
        return associate_remote_edge(ctx, comm ? *comm : *room, edge(n), reinterpret_cast<const sockaddr*>(&sa),
                                     sizeof sa, nullptr, now);
    }
    // Associates `count` new MACs from n on; how many were taken.
    std::size_t flood(const sockaddr_in& sa, uint32_t n, std::size_t count) {
        std::size_t added = 0;
        for (std::size_t i = 0; i < count; ++i) added += from(sa, n + static_cast<uint32_t>(i)) == association::added;
        return added;
    }
    uint64_t refused() const {
        return ctx.counters.drops[static_cast<std::size_t>(drop_reason::remote_edge_cap)];
    }

    community_entry* room = nullptr;
};

// The first supernode to report an edge keeps it: a later report, from
// wherever and whenever, changes neither the address nor the age.
TEST_F(RemoteEdges, FirstAssociationStaysUntilItExpires) {
    const sockaddr_in first = supernode_addr(1);
    const sockaddr_in second = supernode_addr(2, 7655);
    EXPECT_EQ(from(first, 5), association::added);
    EXPECT_EQ(from(second, 5, nullptr, NOW + 50), association::known);

    ASSERT_EQ(room->remote_edges.size(), 1u);
    const remote_edge_entry* r = room->remote_edges.find(edge(5).data(), 6);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sn_addr_len, static_cast<int>(sizeof first));
    EXPECT_EQ(std::memcmp(r->sn_addr.data(), &first, sizeof first), 0);
    EXPECT_EQ(r->last_seen, NOW);
    EXPECT_EQ(remote_edges_from(ctx, sender_of(first)), 1u);
    EXPECT_EQ(remote_edges_from(ctx, sender_of(second)), 0u);
}

// Dormant records (up to their bound, anyone's spoofed joins) do not count:
// they must not shrink an honest member's share.
TEST_F(RemoteEdges, ShareIsTheBoundOverTheSupernodesInUseWithAFloor) {
    const struct {
        std::size_t bound;
        uint8_t supernodes;
        uint8_t dormant;
        std::size_t share;
    } cases[] = {
        {1000000, 0, 0, 1000000}, {1000000, 1, 0, 1000000}, {1000000, 2, 0, 500000}, {1000000, 255, 0, 3921},
        {256, 3, 0, 85},          {100, 3, 0, 64},          {10, 3, 0, 10},          {1000000, 1, 16, 1000000},
        {1000000, 0, 16, 1000000}, {1000000, 2, 16, 500000},
    };
    int64_t now = NOW;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bound) + " / " + std::to_string(c.supernodes) + " + " +
                     std::to_string(c.dormant) + " dormant");
        ctx.federation->edges.clear();
        for (uint8_t i = 0; i < c.supernodes; ++i) federate(i);
        for (uint8_t i = 0; i < c.dormant; ++i) federate(static_cast<uint8_t>(100 + i), true);
        ctx.limits.max_remote_edges = c.bound;
        EXPECT_EQ(remote_edge_share(ctx, ++now), c.share);
    }
}

// The count is taken again a second later: a joiner confirmed meanwhile
// divides the share from then on.
TEST_F(RemoteEdges, ShareFollowsAConfirmedJoinerWithinASecond) {
    ctx.limits.max_remote_edges = 1000000;
    federate(1);
    federate(2, true);
    EXPECT_EQ(remote_edge_share(ctx, NOW), 1000000u);
    for (peer_entry& sn : ctx.federation->edges) sn.dormant = 0;
    view_follow_supernodes(ctx);
    EXPECT_EQ(remote_edge_share(ctx, NOW + 1), 500000u);
}

// A member flooding new MACs fills its share and no more; the other member
// still gets its own; once the bound is reached nobody gets more, whatever
// its share. Every refusal is counted, and summed up in one warning a second.
TEST_F(RemoteEdges, BoundAndShareRefuseAndCount) {
    log_capture log(LOG_WARNING);
    federate(1);
    federate(2);
    ctx.limits.max_remote_edges = 256;  // a share of 128 each
    const sockaddr_in a = supernode_addr(1);
    const sockaddr_in b = supernode_addr(2);
    const sockaddr_in c = supernode_addr(3);

    EXPECT_EQ(flood(a, 0, 200), 128u);
    EXPECT_EQ(refused(), 72u);
    EXPECT_EQ(remote_edges_from(ctx, sender_of(a)), 128u);
    EXPECT_EQ(room->remote_edges.size(), 128u);
    EXPECT_TRUE(log.contains("refused 1 associations of remote edges beyond --max-remote-edges or a supernode's "
                             "share since the last report"))
        << log.text();
    EXPECT_EQ(log.text().find("refused", log.text().find("refused") + 1), std::string::npos)
        << "one warning in the second";
    EXPECT_EQ(from(a, 7, nullptr, NOW + 1), association::known) << "a MAC it holds already is no refusal";
    EXPECT_EQ(from(a, 1000, nullptr, NOW + 1), association::refused);
    EXPECT_TRUE(log.contains("refused 72 associations")) << log.text();

    // Another member, another community: its own share, up to the bound.
    community_entry& other = add_community(ctx, "other");
    for (uint32_t n = 0; n < 130; ++n) from(b, 5000 + n, &other);
    EXPECT_EQ(remote_edges_from(ctx, sender_of(b)), 128u);
    EXPECT_EQ(remote_edge_total(ctx), 256u);
    EXPECT_EQ(remote_edges_largest_share(ctx), 128u);
    // A third member: a share of 85, but no room left at all.
    federate(3);
    EXPECT_EQ(from(c, 9000), association::refused);
    EXPECT_EQ(refused(), 73u + 2u + 1u);
    EXPECT_EQ(remote_edges_from(ctx, sender_of(c)), 0u);

    // Expired associations make room again, for their sender as for others.
    purge_expired_communities(ctx, NOW + 181);
    EXPECT_EQ(remote_edge_total(ctx), 0u);
    EXPECT_TRUE(ctx.communities.hooks().remote.senders.empty());
    EXPECT_EQ(from(c, 9000, nullptr, NOW + 181), association::added);
    EXPECT_EQ(remote_edges_from(ctx, sender_of(c)), 1u);
}

// The census counts records however they leave: one by one, with their
// community, or when the state is released; and a community that enters
// the table of communities brings its records into the count.
TEST_F(RemoteEdges, CensusFollowsTheRecords) {
    const sockaddr_in a = supernode_addr(1);
    community_entry& other = add_community(ctx, "other");
    flood(a, 0, 3);
    for (uint32_t n = 10; n < 15; ++n) from(a, n, &other);
    EXPECT_EQ(remote_edge_total(ctx), 8u);

    room->remote_edges.erase(room->remote_edges.find(edge(0).data(), 6));
    EXPECT_EQ(remote_edges_from(ctx, sender_of(a)), 7u);
    ctx.communities.erase(ctx.communities.iterator_to(&other));
    EXPECT_EQ(remote_edge_total(ctx), 2u);
    EXPECT_EQ(remote_edges_from(ctx, sender_of(a)), 2u);

    auto outside = std::make_unique<community_entry>();
    set_community_name(outside->community, "late");
    const sockaddr_in b = supernode_addr(2);
    add_association(*outside, edge(77), NOW, &b);
    ctx.communities.adopt(std::move(outside));
    EXPECT_EQ(remote_edge_total(ctx), 3u);
    EXPECT_EQ(remote_edges_from(ctx, sender_of(b)), 1u);

    ctx.communities.clear();
    EXPECT_EQ(remote_edge_total(ctx), 0u);
    EXPECT_TRUE(ctx.communities.hooks().remote.senders.empty());
}

}  // namespace
