#include "qev/relay_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qev/relay_view_feed.h"
#include "tsan_test.h"

namespace {

mac_address mac_of(uint32_t n) { return {0x02, 0x00, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

// An IPv4 socket whose address carries the edge's number and whose port
// says how often it moved: a reader can tell a destination from another.
wire_sock sock_of(uint32_t n, uint16_t moves = 0) {
    wire_sock s{};
    s.family = SOCK_FAMILY_IPV4;
    s.port = uint16_t(1000 + moves);
    s.addr[0] = uint8_t(n >> 24);
    s.addr[1] = uint8_t(n >> 16);
    s.addr[2] = uint8_t(n >> 8);
    s.addr[3] = uint8_t(n);
    return s;
}

uint32_t number_in(const wire_sock& s) {
    return uint32_t(s.addr[0]) << 24 | uint32_t(s.addr[1]) << 16 | uint32_t(s.addr[2]) << 8 | s.addr[3];
}

void name_community(community_entry& c, const char* name) { std::strncpy(c.community.data(), name, c.community.size() - 1); }

peer_entry* add_edge(community_entry& c, uint32_t n, uint16_t moves = 0) {
    return c.edges.add([&](peer_entry& e) {
        e.mac = mac_of(n);
        e.sockaddr = sock_of(n, moves);
        e.fd = 3;
    });
}

// A writer with its domain, and one community whose table feeds the view.
class RelayView : public ::testing::Test {
protected:
    void SetUp() override {
        relay_view_init(w_, qsbr_);
        name_community(comm_, "mirror");
    }
    void TearDown() override {
        comm_.edges.clear();  // while the view still takes what the hooks say
        relay_view_detach(w_, comm_);
        qsbr_synchronize(qsbr_);
        relay_view_destroy(w_);
    }

    const rv_community* view_of(const char* name) const { return relay_view_find_community(w_.view, name); }

    // Every MAC of 0..universe-1 is in the view exactly when it is in the
    // table, with the table's destination.
    void expect_mirror(const rv_community& v, uint32_t universe) const {
        for (uint32_t n = 0; n < universe; ++n) {
            const mac_address mac = mac_of(n);
            const peer_entry* e = comm_.edges.find(mac.data(), mac.size());
            const rv_edge* r = relay_view_find_edge(v, mac);
            ASSERT_EQ(e != nullptr, r != nullptr) << "edge " << n;
            if (!e) continue;
            EXPECT_EQ(r->mac, mac);
            const rv_destination* d = r->destination.load();
            EXPECT_EQ(0, std::memcmp(&d->sock, &e->sockaddr, sizeof d->sock)) << "edge " << n;
            EXPECT_EQ(d->family, AF_INET);
            EXPECT_EQ(d->fd, e->fd);
        }
    }

    qsbr_domain qsbr_;
    relay_view_writer w_;
    community_entry comm_;
};

enum class op { add, erase, rekey, move, purge_odd, clear };
struct step {
    op what;
    uint32_t a;
    uint32_t b;  // rekey: the new number; move: the move count
};

TEST_F(RelayView, MirrorsTheEdgeTableThroughItsHooks) {
    // Edges present before the view is attached are published with it.
    add_edge(comm_, 1);
    add_edge(comm_, 2);
    const rv_community* v = relay_view_attach(w_, comm_);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, view_of("mirror"));
    expect_mirror(*v, 300);

    const step steps[] = {
        {op::add, 3, 0},       {op::erase, 1, 0},     {op::rekey, 2, 7},   {op::move, 7, 1},
        {op::move, 3, 2},      {op::add, 1, 0},       {op::purge_odd, 0, 0}, {op::clear, 0, 0},
        {op::add, 5, 0},       {op::move, 5, 3},
    };
    for (const step& s : steps) {
        const mac_address mac = mac_of(s.a);
        peer_entry* e = comm_.edges.find(mac.data(), mac.size());
        switch (s.what) {
            case op::add: add_edge(comm_, s.a); break;
            case op::erase: comm_.edges.erase(e); break;
            case op::rekey: comm_.edges.rekey(e, [&](peer_entry& r) { r.mac = mac_of(s.b); }); break;
            case op::move:
                e->sockaddr = sock_of(s.a, uint16_t(s.b));
                EXPECT_TRUE(relay_view_edge_moved(*comm_.edges.hooks().view, *e));
                break;
            case op::purge_odd: comm_.edges.erase_if([](const peer_entry& r) { return r.mac[5] % 2; }); break;
            case op::clear: comm_.edges.clear(); break;
        }
        SCOPED_TRACE(int(s.what));
        expect_mirror(*v, 300);
    }

    // Many edges: the shards split and the directory grows, and the view
    // keeps up through removals of most of them.
    for (uint32_t n = 10; n < 300; ++n) add_edge(comm_, n);
    expect_mirror(*v, 310);
    comm_.edges.erase_if([](const peer_entry& r) { return r.mac[5] % 3 != 0; });
    expect_mirror(*v, 310);
}

TEST_F(RelayView, MoveKeepsTheEdgeRecordAndItsReplayCell) {
    rv_community* v = relay_view_attach(w_, comm_);
    peer_entry* e = add_edge(comm_, 9);
    rv_edge* r = relay_view_edge(*v, e->mac);
    r->replay = 12345;
    const rv_destination* before = r->destination.load();
    e->sockaddr = sock_of(9, 4);
    ASSERT_TRUE(relay_view_edge_moved(*v, *e));
    EXPECT_EQ(relay_view_edge(*v, e->mac), r);
    EXPECT_EQ(r->replay.load(), 12345u);
    EXPECT_NE(r->destination.load(), before);
    EXPECT_EQ(r->destination.load()->sock.port, 1004);
    EXPECT_GE(qsbr_pending(qsbr_), 1u);
}

TEST_F(RelayView, FederationIndexesSupernodesByAddress) {
    community_entry fed;
    name_community(fed, "*federation");
    fed.is_federation = 1;
    rv_community* v = relay_view_attach(w_, fed);
    peer_entry* a = add_edge(fed, 1);
    add_edge(fed, 2);
    // Supernodes that have not answered yet share the zero MAC: the address tells them apart.
    peer_entry* unnamed = fed.edges.add([](peer_entry& e) { e.sockaddr = sock_of(3); });
    peer_entry* unnamed2 = fed.edges.add([](peer_entry& e) { e.sockaddr = sock_of(4); });
    ASSERT_NE(relay_view_find_supernode(*v, sock_of(1)), nullptr);
    EXPECT_EQ(relay_view_find_supernode(*v, sock_of(1))->mac, mac_of(1));
    EXPECT_EQ(relay_view_find_supernode(*v, sock_of(2))->mac, mac_of(2));
    EXPECT_EQ(relay_view_find_supernode(*v, sock_of(3))->table_record, unnamed);
    EXPECT_EQ(relay_view_find_supernode(*v, sock_of(4))->table_record, unnamed2);

    const rv_edge* before = relay_view_find_supernode(*v, sock_of(1));
    before->replay.store(777);
    const wire_sock was = a->sockaddr;
    a->sockaddr = sock_of(1, 5);
    relay_view_peer_moved(fed.edges, *a, was);
    EXPECT_EQ(relay_view_find_supernode(*v, sock_of(1)), nullptr);
    ASSERT_NE(relay_view_find_supernode(*v, sock_of(1, 5)), nullptr);
    EXPECT_EQ(relay_view_find_supernode(*v, sock_of(1, 5))->mac, mac_of(1));
    EXPECT_EQ(relay_view_find_supernode(*v, sock_of(1, 5))->replay.load(), 777u);
    EXPECT_EQ(&peer_replay_cell(fed.edges, *a), &relay_view_find_supernode(*v, sock_of(1, 5))->replay);

    fed.edges.erase(a);
    EXPECT_EQ(relay_view_find_supernode(*v, sock_of(1, 5)), nullptr);
    EXPECT_NE(relay_view_find_supernode(*v, sock_of(2)), nullptr);
    fed.edges.clear();
    relay_view_detach(w_, fed);
    EXPECT_EQ(view_of("*federation"), nullptr);
}

TEST_F(RelayView, AssociationsHeaderModeKeysAndCommunities) {
    rv_community* v = relay_view_attach(w_, comm_);
    sockaddr_in sn{};
    sn.sin_family = AF_INET;
    sn.sin_port = htons(4000);
    ASSERT_TRUE(relay_view_set_association(*v, mac_of(1), reinterpret_cast<sockaddr*>(&sn), sizeof sn));
    const rv_association* a = relay_view_find_association(*v, mac_of(1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sn_addr_len, sizeof sn);
    sn.sin_port = htons(4001);
    ASSERT_TRUE(relay_view_set_association(*v, mac_of(1), reinterpret_cast<sockaddr*>(&sn), sizeof sn));
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(relay_view_find_association(*v, mac_of(1))->sn_addr).sin_port,
              htons(4001));
    relay_view_remove_association(*v, mac_of(1));
    EXPECT_EQ(relay_view_find_association(*v, mac_of(1)), nullptr);

    relay_view_set_header_mode(*v, 2);
    EXPECT_EQ(v->header_mode.load(), 2);
    EXPECT_EQ(v->keys.load(), nullptr);  // a community without keys publishes none
    comm_.hdr_key_static = std::make_unique<speck_key_schedule>();
    comm_.hdr_iv_key_static = std::make_unique<speck_key_schedule>();
    comm_.hdr_key_static->round_keys[0] = 77;
    ASSERT_TRUE(relay_view_publish_keys(*v, comm_));
    EXPECT_EQ(v->keys.load()->has_static, 1);
    EXPECT_EQ(v->keys.load()->hdr_key_static.round_keys[0], 77u);

    // Communities by name, many of them: their index splits like an edge index.
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("c" + std::to_string(i));
    for (const auto& n : names) ASSERT_NE(relay_view_community(w_, n, false), nullptr);
    for (std::size_t i = 0; i < names.size(); i += 2)
        relay_view_remove_community(w_, const_cast<rv_community*>(view_of(names[i].c_str())));
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(view_of(names[i].c_str()) != nullptr, i % 2 == 1) << i;
    EXPECT_EQ(view_of("mirror"), v);
}

// Communities enter and leave the view with the community table, their
// edges with them, and a renamed one is found by its new name only.
TEST_F(RelayView, FollowsTheCommunityTable) {
    community_table communities;
    communities.hooks().view = &w_;
    auto make = [&](const char* name) {
        return communities.add([&](community_entry& c) { name_community(c, name); });
    };
    community_entry* a = make("alpha");
    community_entry* b = make("beta");
    add_edge(*a, 1);
    add_edge(*b, 2);
    ASSERT_NE(view_of("alpha"), nullptr);
    ASSERT_NE(view_of("beta"), nullptr);
    EXPECT_NE(relay_view_find_edge(*view_of("alpha"), mac_of(1)), nullptr);
    EXPECT_EQ(relay_view_find_edge(*view_of("alpha"), mac_of(2)), nullptr);
    EXPECT_NE(relay_view_find_edge(*view_of("beta"), mac_of(2)), nullptr);

    communities.rekey(a, [&](community_entry& c) { name_community(c, "gamma"); });
    EXPECT_EQ(view_of("alpha"), nullptr);
    ASSERT_NE(view_of("gamma"), nullptr);
    EXPECT_NE(relay_view_find_edge(*view_of("gamma"), mac_of(1)), nullptr);

    communities.erase(b);
    EXPECT_EQ(view_of("beta"), nullptr);
    communities.clear();
    EXPECT_EQ(view_of("gamma"), nullptr);
}

// The cost of a change is one shard (two when it splits), whatever the
// size of the community: counted in entries copied, not timed.
TEST_F(RelayView, ChangesCopyOneShardNeverTheCommunity) {
    rv_community* v = relay_view_attach(w_, comm_);
    constexpr uint32_t edges = 100000;
    uint64_t worst = 0;
    for (uint32_t n = 0; n < edges; ++n) {
        const uint64_t before = w_.costs.entries_copied;
        add_edge(comm_, n);
        worst = std::max(worst, w_.costs.entries_copied - before);
        if (n % 512 == 0) qsbr_reclaim(qsbr_);
    }
    EXPECT_LE(worst, RV_SHARD_MAX + 1);
    // The directory doubles: its copies are amortised O(1) per edge.
    EXPECT_LE(w_.costs.directory_copied, uint64_t{edges});

    const uint64_t before_moves = w_.costs.entries_copied;
    for (uint32_t n = 0; n < 1000; ++n) {
        peer_entry* e = comm_.edges.find(mac_of(n).data(), 6);
        e->sockaddr = sock_of(n, 1);
        relay_view_edge_moved(*v, *e);
    }
    EXPECT_EQ(w_.costs.entries_copied, before_moves) << "a move publishes a destination, no shard";

    worst = 0;
    for (uint32_t n = 0; n < edges; n += 7) {
        const uint64_t before = w_.costs.entries_copied;
        comm_.edges.erase(comm_.edges.find(mac_of(n).data(), 6));
        worst = std::max(worst, w_.costs.entries_copied - before);
        if (n % 512 == 0) qsbr_reclaim(qsbr_);
    }
    EXPECT_LE(worst, RV_SHARD_MAX);
    EXPECT_EQ(w_.costs.out_of_memory, 0u);
    expect_mirror(*v, 2000);
}

// Readers look edges up, compare-and-swap their replay cells and pass
// quiescent points, now and then going offline, while the writer
// registers, moves and purges edges and reclaims what it retired. Every
// record a reader finds must be whole: the sanitizers catch a record freed
// under a reader, and the checks a record that is not the one looked up.
TSAN_TEST_F(RelayView, ReadersBesideTheWriter) {
    rv_community* v = relay_view_attach(w_, comm_);
    constexpr uint32_t universe = 400;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            qsbr_reader* r = qsbr_register(qsbr_);
            uint32_t n = uint32_t(t) * 131;
            for (uint64_t round = 0; !stop.load(std::memory_order_relaxed) && round < 2000000; ++round) {
                for (int i = 0; i < 32; ++i) {
                    n = (n * 1103515245u + 12345u) % universe;
                    const rv_community* c = relay_view_find_community(w_.view, "mirror");
                    if (!c) { bad.fetch_add(1); continue; }
                    const rv_edge* e = relay_view_find_edge(*c, mac_of(n));
                    if (!e) continue;
                    found.fetch_add(1, std::memory_order_relaxed);
                    const rv_destination* d = e->destination.load(std::memory_order_acquire);
                    if (e->mac != mac_of(n) || number_in(d->sock) != n || d->addr_len != sizeof(sockaddr_in))
                        bad.fetch_add(1);
                    auto& cell = e->replay.value;
                    time_stamp seen = cell.load(std::memory_order_relaxed);
                    cell.compare_exchange_strong(seen, seen + 1, std::memory_order_relaxed);
                }
                qsbr_quiescent(qsbr_, r);
                if (round % 64 == 0) {
                    qsbr_offline(r);
                    std::this_thread::yield();
                    qsbr_online(qsbr_, r);
                }
            }
            qsbr_unregister(r);
        });
    }
    for (uint32_t step = 0; step < 20000; ++step) {
        const uint32_t n = (step * 7919u) % universe;
        peer_entry* e = comm_.edges.find(mac_of(n).data(), 6);
        if (!e) {
            add_edge(comm_, n);
        } else if (step % 3 == 0) {
            e->sockaddr = sock_of(n, uint16_t(step));
            relay_view_edge_moved(*v, *e);
        } else if (step % 3 == 1) {
            comm_.edges.erase(e);
        }
        if (step % 2000 == 1999) comm_.edges.erase_if([&](const peer_entry& r) { return r.mac[5] % 4 == step % 4; });
        qsbr_reclaim(qsbr_);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(found.load(), 0u);
    expect_mirror(*v, universe);
}

}  // namespace
