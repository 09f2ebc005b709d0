/*
 * Tests how sub-networks are given to communities and tunnel addresses to edges. Both searches
 * start at a place chosen by a hash, of the community name or of the edge's description, go down
 * from there and then up, so many tests pick names and descriptions whose hash lands where they
 * want it. The first part checks hand-made cases with known results. The second part applies
 * random changes to the indexed tables and compares their answers with those of plain walks over
 * the same data.
 */
#include "qev/auto_ip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "qev/edge_index.h"
#include "qev/hash.h"
#include "qev/log.h"
#include "qev/purge.h"

namespace {

// Arguments must be 0 to 255 each. ip(10, 128, 5, 0) is 0x0A800500; unsigned operands keep a first
// octet from 128 up from overflowing in the shift.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Hashes the zero-padded field at its full size and keeps the low 32 bits, the value from which
// the assignment picks its starting block.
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

// Finds a description whose hash has the given host bits. About one text in 256 fits a mask of
// 0xFF and one in 4096 a mask of 0xFFF, so the limit is far off. The hash covers all DESC_SIZE
// bytes, hence the zero fill before each text.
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

        // A second context without other communities must give the same block, so the choice
        // depends on name and range alone as long as nothing is in the way. Here the community is
        // not even in the table.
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
    // Taken blocks may be larger or smaller than a /24. In the fifth case the /23 covers blocks 0
    // and 1 and the /25 covers the upper half of block 2, which is enough to rule it out, leaving
    // 3. The /22 covers all four.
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
        // A leftover value, so that the failing case shows the sub-network being cleared to 0/0
        // and not merely left alone.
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
    // Gets no block and so stays at 0/0, which as a block reaches from 0 to 0xFFFFFFFF and
    // overlaps whatever is tried for others.
    community_entry& starved = add_community(ctx, "c");
    EXPECT_EQ(assign_community_subnet(ctx, starved), -1);

    // A sub-network is free again, but the community without one spans all.
    ctx.communities.erase(ctx.communities.find("a"));
    community_entry next;
    set_community_name(next.community, "d");
    EXPECT_EQ(assign_community_subnet(ctx, next), -1);
    // Once that community is gone, the block freed by \"a\" can be assigned; \"b\" still holds the
    // other, so the result does not depend on the hash.
    ctx.communities.erase(&starved);
    EXPECT_EQ(assign_community_subnet(ctx, next), 0);
    EXPECT_EQ(next.subnet.net_ip, ip(10, 0, 0, 0));
}

TEST_F(CommunitySubnetTest, SearchStopsAtTheEndsOfTheAddressSpace) {
    // Ranges touching address 0 or 0xFFFFFFFF, with both blocks taken. Stepping below the first or
    // beyond the last block would wrap around in 32 bits; the search has to end with -1 instead.
    // With a /1 the step itself is 2^31.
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
    // 0 and anything above 32 are the edge cases, since shifting a 32-bit value by 32 or more is
    // undefined in C++. Prefixes above 32 count as 32.
    EXPECT_EQ(netmask_of_prefix(0), 0u);
    EXPECT_EQ(netmask_of_prefix(1), 0x80000000u);
    EXPECT_EQ(netmask_of_prefix(24), 0xFFFFFF00u);
    EXPECT_EQ(netmask_of_prefix(31), 0xFFFFFFFEu);
    EXPECT_EQ(netmask_of_prefix(32), 0xFFFFFFFFu);
    EXPECT_EQ(netmask_of_prefix(200), 0xFFFFFFFFu);
}

class EdgeAddressTest : public ::testing::Test {
protected:
    // Derives the MAC address from the table's size, so edges added without erasing in between get
    // different ones.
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
    // The description hashes to host 77. The search tries 77 down to 1, then 78 up to 254; 0 and
    // 255 are the network and broadcast address. With 1 to 77 taken the answer is therefore 78,
    // and with 1 to 254 taken there is none.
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
    // A /31 has just a network and a broadcast address and a /32 a single one, so nothing lies
    // between them to assign.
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
    // Prefix 0 makes the host part the whole address, leaving 1 to 0xFFFFFFFE as candidates.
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
    // The address itself does not matter here; the call is made for the sorting it does on the
    // table.
    assign_edge_address(comm, desc_where(0xFF, 77), result);

    std::vector<uint32_t> order;
    for (const peer_entry& e : comm.edges) order.push_back(e.tunnel_ip.net_ip);
    EXPECT_EQ(order, (std::vector<uint32_t>{ip(10, 99, 0, 7), ip(10, 128, 5, 7), ip(10, 128, 5, 50),
                                            ip(172, 16, 0, 100), ip(10, 128, 5, 200)}));
}

TEST_F(EdgeAddressTest, AddressFreeStopsAtTheFirstHigherRecord) {
    add_edge(ip(10, 0, 0, 5));
    add_edge(ip(10, 0, 0, 9));
    // Nothing sorts here; the edges were added in order. Host 4 is free because the walk meets the
    // higher 5 first, 10 because it runs off the end.
    struct {
        uint32_t candidate;
        int expected;
    } cases[] = {{ip(10, 0, 0, 4), 1}, {ip(10, 0, 0, 5), 0}, {ip(10, 0, 0, 7), 1},
                 {ip(10, 0, 0, 9), 0}, {ip(10, 0, 0, 10), 1}};
    for (const auto& c : cases) EXPECT_EQ(edge_address_free(comm, c.candidate), c.expected) << c.candidate;
}

// What the edge table's walk order and the address searches were before
// they had indexes: a list kept in step with the table, sorted whole, and
// walked for every question.
struct edge_model {
    struct rec {
        uint32_t id;
        uint32_t net_ip;
        uint8_t prefix;
        int64_t last_seen;
    };
    // New records go to the back; sort brings the list into host-part order, as an address request
    // does with the table.
    std::vector<rec> walk;

    static uint32_t host_part(const rec& r) { return r.net_ip & ~netmask_of_prefix(r.prefix); }
    // Stable, so that records with equal host parts keep their relative order, as the table must.
    void sort() {
        std::stable_sort(walk.begin(), walk.end(),
                         [](const rec& a, const rec& b) { return host_part(a) < host_part(b); });
    }
    int address_free(uint32_t candidate) const {
        for (const rec& r : walk) {
            if (r.net_ip > candidate) return 1;
            if (r.net_ip == candidate) return 0;
        }
        return 1;
    }
    const rec* first_with_address(uint32_t a) const {
        for (const rec& r : walk)
            if (r.net_ip == a) return &r;
        return nullptr;
    }
};

// The random test stores a record's id in MAC bytes 2 to 5, which makes table entries and model
// records comparable.
uint32_t id_of(const peer_entry& e) {
    uint32_t id = 0;
    std::memcpy(&id, e.mac.data() + 2, 4);
    return id;
}

std::vector<uint32_t> table_walk(const peer_table& t) {
    std::vector<uint32_t> ids;
    for (const peer_entry& e : t) ids.push_back(id_of(e));
    return ids;
}

std::vector<uint32_t> model_walk(const edge_model& m) {
    std::vector<uint32_t> ids;
    for (const auto& r : m.walk) ids.push_back(r.id);
    return ids;
}

// Random addresses that make the searches interesting: mostly inside the
// community's sub-network, some elsewhere and under other prefixes (whose
// host parts interleave), some without an address at all.
edge_model::rec random_record(std::mt19937& rng, uint32_t id) {
    const uint8_t prefixes[] = {24, 24, 24, 16, 0, 8, 30, 32};
    edge_model::rec r{id, 0, prefixes[rng() % 8], static_cast<int64_t>(rng() % 100)};
    switch (rng() % 6) {
        case 0: r.net_ip = 0; break;
        case 1: r.net_ip = ip(192, 168, 0, 0) | (rng() & 0xFFFF); break;
        case 2: r.net_ip = static_cast<uint32_t>(rng()); break;
        default: r.net_ip = ip(10, 128, 5, 0) | (rng() & 0xFF); break;
    }
    return r;
}

// Adds, erases, re-keys, purges and address requests in random order; after
// each step the indexed table walks, answers and assigns as the model does.
TEST(EdgeIndexAgainstWalks, RandomTablesGiveTheSameOrderAndAnswers) {
    traceLevel = -1;
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        community_entry comm;
        comm.subnet = {ip(10, 128, 5, 0), 24};
        edge_model model;
        // Ids start at 1 because 0 stands for no edge in the last comparison of each step.
        uint32_t next_id = 1;
        for (int step = 0; step < 3000; ++step) {
            // Of the ten values 0 to 3 add, 4 erases, 5 re-keys, 6 purges and 7 to 9 ask for an
            // address. An empty model forces an addition, which also keeps the modulo by its size
            // from dividing by zero.
            const unsigned op = rng() % 10;
            if (op < 4 || model.walk.empty()) {
                edge_model::rec r = random_record(rng, next_id++);
                comm.edges.add([&](peer_entry& e) {
                    std::memcpy(e.mac.data() + 2, &r.id, 4);
                    e.tunnel_ip = {r.net_ip, r.prefix};
                    e.purgeable = 1;
                    e.last_seen = r.last_seen;
                });
                model.walk.push_back(r);
            } else if (op == 4 || op == 5) {
                const std::size_t i = rng() % model.walk.size();
                const uint32_t id = model.walk[i].id;
                peer_entry* e = nullptr;
                for (peer_entry& p : comm.edges)
                    if (id_of(p) == id) e = &p;
                const bool rekey = op == 5;
                edge_model::rec r = model.walk[i];
                model.walk.erase(model.walk.begin() + static_cast<std::ptrdiff_t>(i));
                // A re-keyed entry moves to the end of the walk, like one erased and added anew,
                // with its address kept.
                if (rekey) {
                    r.id = next_id++;
                    comm.edges.rekey(e, [&](peer_entry& p) { std::memcpy(p.mac.data() + 2, &r.id, 4); });
                    model.walk.push_back(r);
                } else {
                    comm.edges.erase(e);
                }
            } else if (op == 6) {
                // Last-seen times run from 0 to 99 and the limit from 0 to 11, so a purge takes a
                // small share and the table can grow. A record seen exactly at the limit stays.
                const int64_t limit = static_cast<int64_t>(rng() % 12);
                remove_idle_peers(comm.edges, limit);
                std::erase_if(model.walk, [&](const edge_model::rec& r) { return r.last_seen < limit; });
            } else {
                std::array<char, DESC_SIZE> desc{};
                std::snprintf(desc.data(), desc.size(), "d%u", static_cast<unsigned>(rng()));
                ipv4_net got{};
                assign_edge_address(comm, desc, got);
                // assign_edge_address sorts the table as a side effect, so the model has to be
                // sorted at the same point, before its own search and the comparison of walks.
                model.sort();
                // The model's choice: today's search over the sorted walk.
                uint32_t h = static_cast<uint32_t>(hash64(desc.data(), DESC_SIZE)) & 0xFF;
                h = h == 0 ? 1 : h == 0xFF ? 0xFE : h;
                int64_t want = -1;
                // Down to host 1, then from the next host up to 254; both loops stop once want is
                // set. 64-bit values leave -1 free to mean none found.
                for (int64_t c = ip(10, 128, 5, h); want < 0 && c > ip(10, 128, 5, 0); --c)
                    if (model.address_free(static_cast<uint32_t>(c))) want = c;
                for (int64_t c = ip(10, 128, 5, h) + 1; want < 0 && c < ip(10, 128, 5, 255); ++c)
                    if (model.address_free(static_cast<uint32_t>(c))) want = c;
                ASSERT_EQ(got.net_ip, want < 0 ? 0u : static_cast<uint32_t>(want)) << seed << " " << step;
                for (uint32_t c = ip(10, 128, 5, 0); c <= ip(10, 128, 5, 255); ++c)
                    ASSERT_EQ(edge_address_free(comm, c), model.address_free(c)) << seed << " " << step;
                // Address 0 is never a candidate (the lowest is the network
                // address plus one), so it is not indexed.
                for (const auto& r : model.walk) {
                    if (r.net_ip == 0) continue;
                    ASSERT_EQ(edge_address_free(comm, r.net_ip), model.address_free(r.net_ip));
                }
            }
            ASSERT_EQ(table_walk(comm.edges), model_walk(model)) << seed << " " << step;
            // Roughly half the probes take an address known to be in the table, since random ones
            // often miss. The test for an empty model comes first, before the modulo by its size.
            const uint32_t probe = model.walk.empty() || rng() % 2 ? random_record(rng, 0).net_ip
                                                                   : model.walk[rng() % model.walk.size()].net_ip;
            // Address 0 means no address, so no edge is expected for it even though records with
            // it exist.
            const edge_model::rec* want = probe ? model.first_with_address(probe) : nullptr;
            const peer_entry* got = first_edge_with_address(comm.edges, probe);
            ASSERT_EQ(got ? id_of(*got) : 0u, want ? want->id : 0u) << seed << " " << step;
        }
    }
}

// Today's overlap test: every other community's block, one by one.
int reference_subnet_free(const sn_context& ctx, const community_entry& comm, uint32_t candidate,
                          uint32_t mask) {
    const uint32_t cand_end = candidate + ~mask;
    for (const community_entry& other : ctx.communities) {
        if (&other == &comm || other.is_federation) continue;
        const uint32_t start = other.subnet.net_ip;
        // Computed in 32 bits and free to wrap; a community at 0/0 ends at 0xFFFFFFFF and blocks
        // every candidate.
        const uint32_t end = start + ~netmask_of_prefix(other.subnet.net_prefix);
        if (candidate <= end && cand_end >= start) return 0;
    }
    return 1;
}

// Today's search: from the name's hash down, then up, asking the walk.
uint32_t reference_choice(const sn_context& ctx, const community_entry& comm) {
    const uint64_t min = ctx.auto_ip_first.net_ip;
    const uint64_t max = ctx.auto_ip_last.net_ip;
    const uint64_t n = ((max - min) >> 8) + 1;
    const uint64_t start = min + (name_hash(comm.name()) % n) * 256;
    // Signed, so that d can fall below min and end the loop even for a range starting at address
    // 0.
    for (int64_t d = static_cast<int64_t>(start); d >= static_cast<int64_t>(min); d -= 256)
        if (reference_subnet_free(ctx, comm, static_cast<uint32_t>(d), 0xFFFFFF00u)) return static_cast<uint32_t>(d);
    for (uint64_t u = start + 256; u <= max; u += 256)
        if (reference_subnet_free(ctx, comm, static_cast<uint32_t>(u), 0xFFFFFF00u)) return static_cast<uint32_t>(u);
    return 0;
}

// Communities come with fixed blocks of any size (some wrapping past the
// top, some {0, 0}), with assigned ones, and go again; subnet_free and the
// assignment agree with the walk over all communities throughout.
TEST(SubnetIndexAgainstWalks, RandomCommunitiesGiveTheSameAnswers) {
    traceLevel = -1;
    for (uint32_t seed : {7u, 8u, 9u}) {
        std::mt19937 rng(seed);
        sn_context ctx;
        // A small range, so that it fills up and the searches run long.
        ctx.auto_ip_first = {ip(10, 128, 0, 0), 24};
        ctx.auto_ip_last = {ip(10, 128, 63, 0), 24};
        add_community(ctx, "*Federation", {.is_federation = 1});
        int next = 0;
        for (int step = 0; step < 2000; ++step) {
            // 0 to 4 add a community, 5 to 7 remove one, 8 and 9 change nothing and just probe.
            const unsigned op = rng() % 10;
            std::vector<community_entry*> all;
            for (community_entry& c : ctx.communities)
                if (!c.is_federation) all.push_back(&c);
            if (op < 5 || all.empty()) {
                community_entry& c = add_community(ctx, "c" + std::to_string(next++));
                // With op 0 the community gets a fixed block, which may overlap others. With op 1
                // it is, one time in eight, left without a block and then blocks all others until
                // removed. The remaining ones go through the assignment.
                if (op == 0) {
                    const uint8_t prefix = static_cast<uint8_t>(rng() % 33);
                    set_community_subnet(ctx.communities, c,
                                         {ip(10, 128, 0, 0) + (static_cast<uint32_t>(rng()) & 0x3FFFFF), prefix});
                } else if (op != 1 || rng() % 8 != 0) {
                    // Which sub-network it gets is the walk's answer too.
                    const uint32_t want = reference_choice(ctx, c);
                    assign_community_subnet(ctx, c);
                    ASSERT_EQ(c.subnet.net_ip, want) << seed << " " << step;
                }
            } else if (op < 8) {
                const std::size_t gone = rng() % all.size();
                ctx.communities.erase(all[gone]);
                // Drops the pointer to the erased community as well, since served is picked from
                // this list below.
                all.erase(all.begin() + static_cast<std::ptrdiff_t>(gone));
            }
            if (all.empty()) continue;
            const community_entry& served = *all[rng() % all.size()];
            for (int probe = 0; probe < 8; ++probe) {
                // Blocks 0 to 79, while the range has 64, so some candidates lie above it. Masks
                // run from /20 to /27, wider and narrower than the /24 blocks assigned.
                const uint32_t cand = ip(10, 128, 0, 0) + ((static_cast<uint32_t>(rng()) % 80) << 8);
                const uint32_t mask = netmask_of_prefix(static_cast<uint8_t>(20 + rng() % 8));
                ASSERT_EQ(subnet_free(ctx, served, cand, mask), reference_subnet_free(ctx, served, cand, mask))
                    << seed << " " << step;
            }
        }
    }
}

}  // namespace
