#include "qev/xdp_feed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "qev/relay_view_feed.h"

namespace {

// The maps as a test sees them: keys as byte strings.
struct fake_maps {
    std::map<std::string, int> communities;
    std::map<std::string, qev_xdp_edge_val> edges;
    bool refuse = false;
};

template <class K>
std::string bytes(const K& k) {
    return std::string(reinterpret_cast<const char*>(&k), sizeof k);
}

xdp_map_ops fake_ops(fake_maps& m) {
    xdp_map_ops o;
    o.self = &m;
    o.put_community = [](void* s, const qev_xdp_comm_key& k) {
        auto& f = *static_cast<fake_maps*>(s);
        if (f.refuse) return -1;
        f.communities[bytes(k)] = 1;
        return 0;
    };
    o.drop_community = [](void* s, const qev_xdp_comm_key& k) {
        return static_cast<fake_maps*>(s)->communities.erase(bytes(k)) ? 0 : -1;
    };
    o.put_edge = [](void* s, const qev_xdp_edge_key& k, const qev_xdp_edge_val& v) {
        auto& f = *static_cast<fake_maps*>(s);
        if (f.refuse) return -1;
        f.edges[bytes(k)] = v;
        return 0;
    };
    o.drop_edge = [](void* s, const qev_xdp_edge_key& k) {
        return static_cast<fake_maps*>(s)->edges.erase(bytes(k)) ? 0 : -1;
    };
    o.get_edge = [](void* s, const qev_xdp_edge_key& k, qev_xdp_edge_val& v) {
        auto& f = *static_cast<fake_maps*>(s);
        auto it = f.edges.find(bytes(k));
        if (it == f.edges.end()) return -1;
        v = it->second;
        return 0;
    };
    return o;
}

mac_address mac_of(uint8_t n) { return {0x02, 0, 0, 0, 0, n}; }

wire_sock ipv4_at(uint8_t host, uint16_t port) {
    wire_sock s{};
    s.family = SOCK_FAMILY_IPV4;
    s.transport = SOCK_TRANSPORT_UDP;
    s.port = port;
    s.addr[0] = 10;
    s.addr[3] = host;
    return s;
}

// A community whose edge table feeds a view that feeds the fake maps.
class XdpFeed : public ::testing::Test {
protected:
    void SetUp() override {
        relay_view_init(w_, qsbr_);
        feed_.ops = fake_ops(maps_);
        w_.xdp = &feed_;
        std::strncpy(comm_.community.data(), "plain", comm_.community.size() - 1);
        comm_.header_mode = HEADER_MODE_PLAIN;
    }
    void TearDown() override {
        comm_.edges.clear();
        relay_view_detach(w_, comm_);
        qsbr_synchronize(qsbr_);
        relay_view_destroy(w_);
    }
    peer_entry* add(uint8_t n, const wire_sock& s) {
        return comm_.edges.add([&](peer_entry& e) {
            e.mac = mac_of(n);
            e.sockaddr = s;
            e.fd = 3;
        });
    }
    bool holds(const rv_community& v, uint8_t n, const wire_sock* at = nullptr) const {
        auto it = maps_.edges.find(bytes(xdp_edge_key(v, mac_of(n))));
        if (it == maps_.edges.end()) return false;
        if (!at) return true;
        qev_xdp_edge_val want{};
        return xdp_edge_value(*at, want) && std::memcmp(&want, &it->second, sizeof want) == 0;
    }
    qsbr_domain qsbr_;
    relay_view_writer w_;
    community_entry comm_;
    fake_maps maps_;
    xdp_feed feed_;
};

TEST_F(XdpFeed, EdgesFollowTheTableThroughTheViewsHooks) {
    add(1, ipv4_at(1, 1001));
    rv_community* v = relay_view_attach(w_, comm_);
    ASSERT_NE(v, nullptr);
    // The community's key is its 20 name bytes as user space holds them.
    qev_xdp_comm_key ck{};
    std::memcpy(ck.name, "plain", 5);
    EXPECT_EQ(1u, maps_.communities.count(bytes(ck)));
    EXPECT_TRUE(holds(*v, 1));

    // A new edge is in the map as soon as the table holds it (before any ACK).
    peer_entry* two = add(2, ipv4_at(2, 1002));
    wire_sock at2 = ipv4_at(2, 1002);
    EXPECT_TRUE(holds(*v, 2, &at2));

    // A move in place: the old socket is gone from the map at once.
    const wire_sock was = two->sockaddr;
    two->sockaddr = ipv4_at(9, 2002);
    relay_view_peer_moved(comm_.edges, *two, was);
    wire_sock at9 = ipv4_at(9, 2002);
    EXPECT_TRUE(holds(*v, 2, &at9));

    // Removal (purge, UNREGISTER, a NAK, a take-over all go through it).
    comm_.edges.erase(comm_.edges.find(mac_of(1).data(), 6));
    EXPECT_FALSE(holds(*v, 1));

    // Community removal takes the community and its edges out.
    relay_view_detach(w_, comm_);
    EXPECT_TRUE(maps_.communities.empty());
    EXPECT_TRUE(maps_.edges.empty());
}

TEST_F(XdpFeed, OnlyPlainHeadersAndIpv4UdpSocketsTakeTheFastPath) {
    struct row {
        const char* what;
        wire_sock sock;
        bool in_map;
    };
    wire_sock v6{};
    v6.family = SOCK_FAMILY_IPV6;
    v6.transport = SOCK_TRANSPORT_UDP;
    v6.port = 7;
    wire_sock tcp = ipv4_at(3, 1003);
    tcp.transport = SOCK_TRANSPORT_TCP;
    const row rows[] = {{"ipv4 udp", ipv4_at(3, 1003), true}, {"ipv6", v6, false}, {"tcp", tcp, false}};
    rv_community* v = relay_view_attach(w_, comm_);
    ASSERT_NE(v, nullptr);
    uint8_t n = 10;
    for (const row& r : rows) {
        add(n, r.sock);
        EXPECT_EQ(r.in_map, holds(*v, n)) << r.what;
        ++n;
    }
    // An edge that moves from IPv4 to IPv6 leaves the map.
    peer_entry* e = comm_.edges.find(mac_of(10).data(), 6);
    const wire_sock was = e->sockaddr;
    e->sockaddr = v6;
    relay_view_peer_moved(comm_.edges, *e, was);
    EXPECT_FALSE(holds(*v, 10));

    // A community that gets users leaves the community map: user space
    // refuses their plain-header frames.
    relay_view_set_has_users(*v, true);
    xdp_feed_community(feed_, *v);
    EXPECT_TRUE(maps_.communities.empty());
    relay_view_set_has_users(*v, false);
    xdp_feed_community(feed_, *v);
    EXPECT_EQ(1u, maps_.communities.size());

    // A community that turns to encrypted headers leaves the community map.
    comm_.header_mode = HEADER_MODE_PLAIN + 1;
    relay_view_community_changed(comm_);
    EXPECT_TRUE(maps_.communities.empty());
}

TEST_F(XdpFeed, ReconciliationCountsAndMendsWhatDiffers) {
    rv_community* v = relay_view_attach(w_, comm_);
    ASSERT_NE(v, nullptr);
    peer_entry* e = add(1, ipv4_at(1, 1001));
    xdp_feed_reconcile_edge(feed_, *v, e->mac, e->sockaddr);
    EXPECT_EQ(0u, feed_.mismatches);
    // A stale entry (a write that bypassed the feed) is found and mended.
    maps_.edges[bytes(xdp_edge_key(*v, e->mac))].port = 1;
    xdp_feed_reconcile_edge(feed_, *v, e->mac, e->sockaddr);
    EXPECT_EQ(1u, feed_.mismatches);
    EXPECT_TRUE(holds(*v, 1, &e->sockaddr));
    // A refused write is counted.
    maps_.refuse = true;
    add(2, ipv4_at(2, 1002));
    EXPECT_EQ(1u, feed_.write_errors);
}

}  // namespace
