#include "qev/auto_ip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "qev/hash.h"
#include "qev/log.h"

namespace {

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

uint32_t name_hash(const std::string& name) {
    std::array<char, COMMUNITY_NAME_SIZE> field{};
    set_community_name(field, name.c_str());
    return static_cast<uint32_t>(hash64(field.data(), COMMUNITY_NAME_SIZE));
}

// The first of "<prefix>0", "<prefix>1", ... whose hash satisfies want.
std::string name_where(const char* prefix, const std::function<bool(uint32_t)>& want) {
    for (int i = 0; i < 100000; ++i) {
        std::string name = prefix + std::to_string(i);
        if (want(name_hash(name))) return name;
    }
    ADD_FAILURE() << "no name found";
    return prefix;
}

std::array<char, DESC_SIZE> desc_where(uint32_t host_mask, uint32_t host) {
    std::array<char, DESC_SIZE> d{};
    for (int i = 0; i < 1000000; ++i) {
        d.fill(0);
        std::snprintf(d.data(), d.size(), "desc-%d", i);
        if ((static_cast<uint32_t>(hash64(d.data(), DESC_SIZE)) & host_mask) == host) return d;
    }
    ADD_FAILURE() << "no desc found";
    return d;
}

class CommunitySubnetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.auto_ip_first = {ip(10, 128, 0, 0), 24};
        ctx.auto_ip_last = {ip(10, 255, 255, 0), 24};
        // The federation has no sub-network and must not block anybody.
        add_community(ctx, "*Federation", {.is_federation = 1});
    }
    sn_context ctx;
};

TEST_F(CommunitySubnetTest, DefaultRangeGivesTheSameSlash24ForTheSameName) {
    for (const char* name : {"alpha", "beta", "nineteen-characters"}) {
        SCOPED_TRACE(name);
        // The community is already in the table without a sub-network: it
        // must not stand in its own way.
        community_entry& comm = add_community(ctx, name);
        ASSERT_EQ(assign_community_subnet(ctx, comm), 0);
        EXPECT_EQ(comm.subnet.net_prefix, 24);
        EXPECT_GE(comm.subnet.net_ip, ip(10, 128, 0, 0));
        EXPECT_LE(comm.subnet.net_ip, ip(10, 255, 255, 0));
        EXPECT_EQ(comm.subnet.net_ip & 0xFF, 0u);
        // The whole 20-byte name field is hashed.
        EXPECT_EQ(comm.subnet.net_ip, ip(10, 128, 0, 0) + (name_hash(name) % 32768) * 256);

        sn_context later;
        later.auto_ip_first = ctx.auto_ip_first;
        later.auto_ip_last = ctx.auto_ip_last;
        community_entry again;
        set_community_name(again.community, name);
        ASSERT_EQ(assign_community_subnet(later, again), 0);
        EXPECT_EQ(again.subnet.net_ip, comm.subnet.net_ip);
    }
}

TEST_F(CommunitySubnetTest, CollisionTakesNearestFreeBelowThenAbove) {
    // Four sub-networks 10.0.0.0 .. 10.0.3.0; the name starts at the third.
    ctx.auto_ip_first = {ip(10, 0, 0, 0), 24};
    ctx.auto_ip_last = {ip(10, 0, 3, 0), 24};
    const std::string name = name_where("k", [](uint32_t h) { return h % 4 == 2; });
    struct {
        std::vector<ipv4_net> taken;
        int expected_third_octet;  // -1: none
    } cases[] = {
        {{}, 2},
        {{{ip(10, 0, 2, 0), 24}}, 1},
        {{{ip(10, 0, 2, 0), 24}, {ip(10, 0, 1, 0), 24}}, 0},
        {{{ip(10, 0, 2, 0), 24}, {ip(10, 0, 1, 0), 24}, {ip(10, 0, 0, 0), 24}}, 3},
        {{{ip(10, 0, 0, 0), 23}, {ip(10, 0, 2, 128), 25}}, 3},
        {{{ip(10, 0, 0, 0), 22}}, -1},
        {{{ip(9, 255, 255, 0), 24}, {ip(10, 0, 4, 0), 24}}, 2},  // neighbours outside
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_third_octet);
        while (ctx.communities.size() > 1) ctx.communities.erase(&*++ctx.communities.begin());
        int i = 0;
        for (const ipv4_net& t : c.taken) add_community(ctx, "other" + std::to_string(i++), {.subnet = t});
        community_entry comm;
        set_community_name(comm.community, name.c_str());
        comm.subnet = {ip(1, 2, 3, 4), 8};

        log_capture log(LOG_INFO);
        if (c.expected_third_octet < 0) {
            EXPECT_EQ(assign_community_subnet(ctx, comm), -1);
            EXPECT_EQ(comm.subnet.net_ip, 0u);
            EXPECT_EQ(comm.subnet.net_prefix, 0);
            EXPECT_NE(log.text().find("] WARNING: no assignable sub-network left for community '" + name + "'\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(assign_community_subnet(ctx, comm), 0);
            const uint32_t net = ip(10, 0, static_cast<unsigned>(c.expected_third_octet), 0);
            EXPECT_EQ(comm.subnet.net_ip, net);
            EXPECT_EQ(comm.subnet.net_prefix, 24);
            EXPECT_NE(log.text().find("] assigned sub-network 10.0." + std::to_string(c.expected_third_octet) +
                                      ".0/24 to community '" + name + "'\n"),
                      std::string::npos);
        }
    }
}

TEST_F(CommunitySubnetTest, AfterExhaustionNobodyGetsASubnet) {
    ctx.auto_ip_first = {ip(10, 0, 0, 0), 24};
    ctx.auto_ip_last = {ip(10, 0, 1, 0), 24};
    add_community(ctx, "a", {.subnet = {ip(10, 0, 0, 0), 24}});
    add_community(ctx, "b", {.subnet = {ip(10, 0, 1, 0), 24}});
    community_entry& starved = add_community(ctx, "c");
    EXPECT_EQ(assign_community_subnet(ctx, starved), -1);

    // A sub-network is free again, but the community without one spans all.
    ctx.communities.erase(ctx.communities.find("a"));
    community_entry next;
    set_community_name(next.community, "d");
    EXPECT_EQ(assign_community_subnet(ctx, next), -1);
    ctx.communities.erase(&starved);
    EXPECT_EQ(assign_community_subnet(ctx, next), 0);
    EXPECT_EQ(next.subnet.net_ip, ip(10, 0, 0, 0));
}

TEST_F(CommunitySubnetTest, SearchStopsAtTheEndsOfTheAddressSpace) {
    struct {
        ipv4_net first, last;
    } cases[] = {
        {{ip(0, 0, 0, 0), 24}, {ip(0, 0, 1, 0), 24}},
        {{ip(255, 255, 254, 0), 24}, {ip(255, 255, 255, 0), 24}},
        {{ip(0, 0, 0, 0), 1}, {ip(128, 0, 0, 0), 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.net_ip);
        while (ctx.communities.size() > 1) ctx.communities.erase(&*++ctx.communities.begin());
        ctx.auto_ip_first = c.first;
        ctx.auto_ip_last = c.last;
        add_community(ctx, "lo", {.subnet = c.first});
        add_community(ctx, "hi", {.subnet = {c.last.net_ip, c.first.net_prefix}});
        community_entry comm;
        set_community_name(comm.community, "x");
        EXPECT_EQ(assign_community_subnet(ctx, comm), -1);
    }
}

TEST(Netmask, CoversEveryPrefixWithoutOverflow) {
    EXPECT_EQ(netmask_of_prefix(0), 0u);
    EXPECT_EQ(netmask_of_prefix(1), 0x80000000u);
    EXPECT_EQ(netmask_of_prefix(24), 0xFFFFFF00u);
    EXPECT_EQ(netmask_of_prefix(31), 0xFFFFFFFEu);
    EXPECT_EQ(netmask_of_prefix(32), 0xFFFFFFFFu);
    EXPECT_EQ(netmask_of_prefix(200), 0xFFFFFFFFu);
}

class EdgeAddressTest : public ::testing::Test {
protected:
    void add_edge(uint32_t addr, uint8_t prefix = 24) {
        comm.edges.add([&](peer_entry& e) {
            e.mac = {0x02, 0, 0, 0, static_cast<uint8_t>(comm.edges.size() >> 8),
                     static_cast<uint8_t>(comm.edges.size())};
            e.tunnel_ip = {addr, prefix};
        });
    }
    void expect_sorted_by_host_part() {
        uint32_t prev = 0;
        for (const peer_entry& e : comm.edges) {
            uint32_t host = e.tunnel_ip.net_ip & ~netmask_of_prefix(e.tunnel_ip.net_prefix);
            EXPECT_GE(host, prev);
            prev = host;
        }
    }
    community_entry comm;
};

TEST_F(EdgeAddressTest, WalksDownFromTheProposalThenUp) {
    comm.subnet = {ip(10, 128, 5, 0), 24};
    const auto desc = desc_where(0xFF, 77);
    struct {
        std::vector<std::pair<unsigned, unsigned>> taken;  // host ranges, inclusive
        int expected_host;                                 // -1: none
    } cases[] = {
        {{}, 77},
        {{{77, 77}}, 76},
        {{{76, 77}}, 75},
        {{{1, 77}}, 78},
        {{{1, 253}}, 254},
        {{{1, 254}}, -1},
        {{{0, 77}, {255, 255}}, 78},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_host);
        comm.edges.clear();
        // Added highest first: only a sorted table lets the search stop early
        // and still be right.
        for (auto it = c.taken.rbegin(); it != c.taken.rend(); ++it)
            for (unsigned h = it->second + 1; h-- > it->first;) add_edge(ip(10, 128, 5, h));

        ipv4_net result{ip(1, 1, 1, 1), 8};
        log_capture log(LOG_INFO);
        if (c.expected_host < 0) {
            EXPECT_EQ(assign_edge_address(comm, desc, result), -1);
            EXPECT_EQ(result.net_ip, 0u);
            EXPECT_EQ(result.net_prefix, 0);
            EXPECT_NE(log.text().find("] WARNING: no assignable IP to edge tap adapter\n"), std::string::npos);
        } else {
            EXPECT_EQ(assign_edge_address(comm, desc, result), 0);
            EXPECT_EQ(result.net_ip, ip(10, 128, 5, static_cast<unsigned>(c.expected_host)));
            EXPECT_EQ(result.net_prefix, 24);
            EXPECT_NE(log.text().find("] assign IP 10.128.5." + std::to_string(c.expected_host) +
                                      "/24 to tap adapter of edge\n"),
                      std::string::npos);
        }
        expect_sorted_by_host_part();
    }
}

TEST_F(EdgeAddressTest, NeverProposesNetworkOrBroadcastAddress) {
    struct {
        ipv4_net subnet;
        uint32_t hash_host;  // what the description hashes to, within the host mask
        uint32_t expected;
    } cases[] = {
        {{ip(10, 128, 5, 0), 24}, 0, ip(10, 128, 5, 1)},
        {{ip(10, 128, 5, 0), 24}, 255, ip(10, 128, 5, 254)},
        {{ip(10, 128, 5, 99), 24}, 0, ip(10, 128, 5, 1)},  // base is masked
        {{ip(172, 16, 0, 0), 20}, 0xFFF, ip(172, 16, 15, 254)},
        {{ip(192, 168, 0, 4), 30}, 0, ip(192, 168, 0, 5)},
        {{ip(192, 168, 0, 4), 30}, 3, ip(192, 168, 0, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        comm.edges.clear();
        comm.subnet = c.subnet;
        const auto desc = desc_where(~netmask_of_prefix(c.subnet.net_prefix), c.hash_host);
        ipv4_net result{};
        EXPECT_EQ(assign_edge_address(comm, desc, result), 0);
        EXPECT_EQ(result.net_ip, c.expected);
        EXPECT_EQ(result.net_prefix, c.subnet.net_prefix);
    }
}

TEST_F(EdgeAddressTest, TinyAndEmptySubnets) {
    std::array<char, DESC_SIZE> desc{};
    std::memcpy(desc.data(), "edge", 4);
    ipv4_net result{};
    for (uint8_t prefix : {uint8_t{31}, uint8_t{32}}) {
        comm.subnet = {ip(10, 0, 0, 8), prefix};
        EXPECT_EQ(assign_edge_address(comm, desc, result), -1) << int(prefix);
    }
    // A /30 has two usable addresses.
    comm.subnet = {ip(10, 0, 0, 8), 30};
    add_edge(ip(10, 0, 0, 9), 30);
    EXPECT_EQ(assign_edge_address(comm, desc, result), 0);
    EXPECT_EQ(result.net_ip, ip(10, 0, 0, 10));
    add_edge(ip(10, 0, 0, 10), 30);
    EXPECT_EQ(assign_edge_address(comm, desc, result), -1);

    // A community without a sub-network offers the whole address space.
    comm.edges.clear();
    comm.subnet = {0, 0};
    EXPECT_EQ(assign_edge_address(comm, desc, result), 0);
    EXPECT_EQ(result.net_prefix, 0);
    EXPECT_NE(result.net_ip, 0u);
    EXPECT_NE(result.net_ip, 0xFFFFFFFFu);
    const uint32_t first = result.net_ip;
    add_edge(first, 0);
    EXPECT_EQ(assign_edge_address(comm, desc, result), 0);
    EXPECT_NE(result.net_ip, first);
}

TEST_F(EdgeAddressTest, LeavesTheTableSortedByHostPartKeepingTies) {
    comm.subnet = {ip(10, 128, 5, 0), 24};
    add_edge(ip(10, 128, 5, 200));      // host 200
    add_edge(ip(172, 16, 0, 100), 16);  // host 100
    add_edge(ip(10, 128, 5, 50));       // host 50
    add_edge(ip(10, 99, 0, 7));         // host 7
    add_edge(ip(10, 128, 5, 7));        // host 7, after the other 7
    ipv4_net result{};
    assign_edge_address(comm, desc_where(0xFF, 77), result);

    std::vector<uint32_t> order;
    for (const peer_entry& e : comm.edges) order.push_back(e.tunnel_ip.net_ip);
    EXPECT_EQ(order, (std::vector<uint32_t>{ip(10, 99, 0, 7), ip(10, 128, 5, 7), ip(10, 128, 5, 50),
                                            ip(172, 16, 0, 100), ip(10, 128, 5, 200)}));
}

TEST_F(EdgeAddressTest, AddressFreeStopsAtTheFirstHigherRecord) {
    add_edge(ip(10, 0, 0, 5));
    add_edge(ip(10, 0, 0, 9));
    struct {
        uint32_t candidate;
        int expected;
    } cases[] = {{ip(10, 0, 0, 4), 1}, {ip(10, 0, 0, 5), 0}, {ip(10, 0, 0, 7), 1},
                 {ip(10, 0, 0, 9), 0}, {ip(10, 0, 0, 10), 1}};
    for (const auto& c : cases) EXPECT_EQ(edge_address_free(comm, c.candidate), c.expected) << c.candidate;
}

}  // namespace
