// Two and three supernodes of one federation on loopback: how they find
// each other, what edges registered at one of them learn about the others,
// and how queries, unicast and broadcast frames cross from one supernode to
// another. One test plays a supernode itself, to read what a real one sends
// into the federation and to feed it a list of further supernodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <iostream>
#include <set>
#include <thread>
#include <tuple>

#include "federation_support.h"
#include "private_network.h"
#include "test_edge.h"
#include "tsan_test.h"

using namespace std::chrono_literals;

namespace {

const std::string FED = "fed-it";
constexpr std::chrono::seconds FORMATION_LIMIT{15};

mac_address node_mac(std::size_t i) {
    return make_mac(0x02, 0x5e, 0x0f, 0x00, 0x00, static_cast<uint8_t>(0xa0 + i));
}
std::string node_version(std::size_t i) {
    return "fed-node-" + std::string(1, static_cast<char>('A' + i));
}
std::string loopback_text(uint16_t port) {
    return sock_text(loopback_sock(port));
}
std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A supernode named with -l: a port on 127.0.0.1, written as an address or
// as the name localhost.
struct known_sn {
    uint16_t port;
    bool by_name = false;
};

// One row of the management port's edges list under the federation.
struct fed_row {
    std::string mac;
    std::string sock;
    std::string purgeable;
    bool operator<(const fed_row& o) const {
        return std::tie(mac, sock, purgeable) < std::tie(o.mac, o.sock, o.purgeable);
    }
    bool operator==(const fed_row& o) const {
        return mac == o.mac && sock == o.sock && purgeable == o.purgeable;
    }
};

std::string rows_text(const std::vector<fed_row>& rows) {
    std::string s;
    for (const auto& r : rows) s += "  {mac '" + r.mac + "', " + r.sock + ", purgeable " + r.purgeable + "}\n";
    return s.empty() ? "  (none)\n" : s;
}

// Supernodes that federate with each other learn addresses from datagrams,
// so they run in a network of their own.
class Federation : public ::testing::Test {
protected:
    private_network_member net;
    std::deque<test_supernode> nodes;
    std::vector<std::vector<known_sn>> links;  // the -l arguments of each node
    std::vector<std::chrono::steady_clock::time_point> spawned;
    udp_client mgmt;

    // Node i (already constructed, so that every port is known) runs with
    // "-F FED -m <node_mac(i)> -V <node_version(i)>" and one "-l" per entry
    // of l[i].
    void launch(const std::vector<std::vector<known_sn>>& l) {
        links = l;
        for (std::size_t i = 0; i < l.size(); ++i) {
            std::vector<std::string> args = {"-F", FED, "-m", mac_text(node_mac(i)), "-V", node_version(i)};
            for (const auto& k : l[i]) {
                args.push_back("-l");
                args.push_back((k.by_name ? "localhost:" : "127.0.0.1:") + std::to_string(k.port));
            }
            spawned.push_back(std::chrono::steady_clock::now());
            ASSERT_TRUE(nodes[i].start(args)) << nodes[i].log();
        }
    }
    // Each node names the next one; the last names the first as localhost.
    void start_ring(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) nodes.emplace_back();
        std::vector<std::vector<known_sn>> l(n);
        for (std::size_t i = 0; i < n; ++i) l[i].push_back({nodes[(i + 1) % n].port, i + 1 == n});
        launch(l);
    }

    bool names(std::size_t i, uint16_t port) const {
        return std::any_of(links[i].begin(), links[i].end(), [&](const known_sn& k) { return k.port == port; });
    }
    // What node i lists once the federation has formed: every node it names
    // or that names it, with its MAC address; the ones named with -l are not
    // purgeable. Named ports without a node of the test are listed without
    // a MAC address until something answers from there.
    std::vector<fed_row> formed_rows(std::size_t i) const {
        std::vector<fed_row> rows;
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            if (j == i || !(names(i, nodes[j].port) || names(j, nodes[i].port))) continue;
            rows.push_back(
                {mac_text(node_mac(j)), loopback_text(nodes[j].port), names(i, nodes[j].port) ? "0" : "1"});
        }
        for (const auto& k : links[i]) {
            const bool is_node =
                std::any_of(nodes.begin(), nodes.end(), [&](const test_supernode& n) { return n.port == k.port; });
            if (!is_node) rows.push_back({"", loopback_text(k.port), "0"});
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // The management port's edges rows of one community ("-/-": the
    // federation); nullopt when the port does not answer.
    std::optional<std::vector<mgmt_row>> edges_of(std::size_t i, const std::string& community) {
        for (auto& n : nodes) n.log();  // keep the log pipes drained
        auto rows = mgmt_read(mgmt, nodes[i].mgmt_port, "edges");
        if (!rows) return rows;
        std::vector<mgmt_row> out;
        for (auto& r : *rows)
            if (row_value(r, "community") == community) out.push_back(r);
        return out;
    }
    std::optional<std::vector<fed_row>> federation_rows(std::size_t i) {
        auto rows = edges_of(i, "-/-");
        if (!rows) return std::nullopt;
        std::vector<fed_row> out;
        for (const auto& r : *rows) {
            // Supernode records always belong to the main UDP socket.
            EXPECT_EQ(row_value(r, "proto"), "UDP");
            out.push_back({row_value(r, "macaddr"), row_value(r, "sockaddr"), row_value(r, "purgeable")});
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::set<std::string> edge_macs(std::size_t i, const std::string& community) {
        std::set<std::string> macs;
        if (auto rows = edges_of(i, community))
            for (const auto& r : *rows) macs.insert(row_value(r, "macaddr"));
        return macs;
    }

    // Polls every node's list of federated supernodes until it is exactly
    // `expected(i)`; nodes for which it gives nullopt are not looked at.
    // Each request also wakes the node's main loop, so that the periodic
    // work of a pass runs at once.
    template <typename Expected>
    ::testing::AssertionResult lists_become(Expected expected, std::chrono::seconds limit = FORMATION_LIMIT) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string report;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                const std::optional<std::vector<fed_row>> want = expected(i);
                if (!want) continue;
                auto got = federation_rows(i);
                if (!got) {
                    report += "node " + std::to_string(i) + ": the management port did not answer\n";
                } else if (*got != *want) {
                    report += "node " + std::to_string(i) + " lists\n" + rows_text(*got) + "instead of\n" +
                              rows_text(*want);
                }
            }
            if (report.empty()) return ::testing::AssertionSuccess();
            if (std::chrono::steady_clock::now() >= deadline) return ::testing::AssertionFailure() << report;
            std::this_thread::sleep_for(200ms);
        }
    }
    ::testing::AssertionResult federation_formed(std::chrono::seconds limit = FORMATION_LIMIT) {
        return lists_become([this](std::size_t i) { return std::optional(formed_rows(i)); }, limit);
    }

    // What a supernode logs for a registration that node `from` passed on.
    std::string forwarded_line(const test_edge& e, std::size_t from) const {
        return "Rx REGISTER_SUPER for " + mac_text(e.mac) + " [" + loopback_text(nodes[from].port) + "]";
    }
    void register_at(test_edge& e, uint32_t tap, const auth_token& auth = {}) {
        auto r = e.register_super({.tap_addr = tap, .tap_prefix = 24, .auth = auth});
        ASSERT_TRUE(r.has_value()) << mac_text(e.mac) << ": no answer";
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK) << mac_text(e.mac);
    }
    // Registers `e` at node `home` and waits until every other node has the
    // registration that `home` passes on to the federation.
    void register_and_spread(test_edge& e, std::size_t home, uint32_t tap, const auth_token& auth = {}) {
        register_at(e, tap, auth);
        for (std::size_t o = 0; o < nodes.size(); ++o) {
            if (o == home) continue;
            ASSERT_TRUE(nodes[o].wait_for_count(forwarded_line(e, home), 1)) << "node " << o << ": "
                                                                              << forwarded_line(e, home);
        }
    }

    void SetUp() override {
        if (!net.entered) GTEST_SKIP() << net.why;
    }

    void TearDown() override {
        // Every supernode ends on SIGTERM, promptly and with status 0; the
        // logs are shown when the test failed.
        stop_nodes(nodes);
    }
};

void expect_loopback(const wire_sock& s, uint16_t port, const char* what) {
    EXPECT_EQ(s.family, SOCK_FAMILY_IPV4) << what;
    EXPECT_EQ(s.port, port) << what;
    EXPECT_EQ(s.addr, loopback_sock(port).addr) << what;
}

bool send_sealed(udp_client& sock, uint16_t port, const federation_keys& keys, std::vector<uint8_t> plain) {
    const std::vector<uint8_t> wire = seal(keys, std::move(plain));
    return sock.send_to(port, wire.data(), wire.size());
}

class FederationOf : public Federation, public ::testing::WithParamInterface<std::size_t> {};

std::string ring_name(const ::testing::TestParamInfo<std::size_t>& p) {
    return std::to_string(p.param) + "Supernodes";
}

}  // namespace

TSAN_TEST_P(FederationOf, SupernodesFindEachOtherAndEdgesLearnAboutThem) {
    const std::size_t n = GetParam();
    start_ring(n);
    if (HasFatalFailure()) return;

    // Nothing wakes them: on its first pass of the main loop each one
    // registers with the supernode it names, unless that one's registration
    // has just arrived (then it counts as freshly heard from). Either way
    // each hears from every other: a REGISTER_SUPER or an ACK with its MAC.
    const auto deadline = std::chrono::steady_clock::now() + FORMATION_LIMIT;
    std::string missing;
    do {
        missing.clear();
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                if (i == j) continue;
                const std::string from_j = " [" + loopback_text(nodes[j].port) + "]";
                const std::string ack = "Rx REGISTER_SUPER_ACK from MAC " + mac_text(node_mac(j)) + from_j +
                                        " (external " + loopback_text(nodes[i].port) + ")";
                const std::string reg = "Rx REGISTER_SUPER for " + mac_text(node_mac(j)) + from_j;
                if (nodes[i].count(ack) == 0 && nodes[i].count(reg) == 0)
                    missing += "node " + std::to_string(i) + " has not heard from node " + std::to_string(j) +
                               "\n";
            }
        }
        if (!missing.empty()) std::this_thread::sleep_for(100ms);
    } while (!missing.empty() && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(missing, "");
    ASSERT_TRUE(federation_formed());

    // An edge's ACK lists a run of the others, from a random start to the end
    // of the list: over some registrations, every other supernode shows up.
    std::set<std::vector<uint8_t>> others;
    for (std::size_t j = 1; j < n; ++j) others.insert(loopback_sn_entry(nodes[j].port, node_mac(j)));
    test_edge e(nodes[0].port, "ack-room", make_mac(0x02, 0, 0, 0, 0x0a, 0x01));
    std::set<std::vector<uint8_t>> seen;
    for (uint32_t attempt = 0; attempt < 30 && seen != others && !HasFailure(); ++attempt) {
        SCOPED_TRACE("registration " + std::to_string(attempt));
        auto r = e.register_super({.cookie = 0x5000 + attempt, .tap_addr = ipv4(10, 9, 0, 1), .tap_prefix = 24});
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        EXPECT_EQ(r->hdr.flags, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
        EXPECT_EQ(r->ack.cookie, 0x5000 + attempt);
        EXPECT_EQ(r->ack.src_mac, node_mac(0));
        EXPECT_EQ(r->body_end, r->raw.size()) << "bytes after the key time";
        const auto entries = split_sn_list(r->sn_list);
        ASSERT_GE(entries.size(), 1u);
        ASSERT_LE(entries.size(), n - 1);
        for (const auto& en : entries) {
            EXPECT_TRUE(others.count(en)) << "unexpected entry " << sn_entry_text(en);
            seen.insert(en);
        }
        EXPECT_EQ(std::set<std::vector<uint8_t>>(entries.begin(), entries.end()).size(), entries.size())
            << "an entry is listed twice";
    }
    EXPECT_EQ(seen, others);
}

INSTANTIATE_TEST_SUITE_P(Ring, FederationOf, ::testing::Values(std::size_t{2}, std::size_t{3}), ring_name);

TSAN_TEST_F(Federation, EdgesAtDifferentSupernodesFindAndReachEachOther) {
    start_ring(3);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(federation_formed());
    const std::size_t A = 0, B = 1, C = 2;
    const std::string room = "fed-room";
    test_edge ea(nodes[A].port, room, make_mac(0x02, 0, 0, 0, 0x0b, 0x0a));
    test_edge eb(nodes[B].port, room, make_mac(0x02, 0, 0, 0, 0x0b, 0x0b));
    test_edge eb2(nodes[B].port, room, make_mac(0x02, 0, 0, 0, 0x0b, 0x0c));
    test_edge ec(nodes[C].port, room, make_mac(0x02, 0, 0, 0, 0x0b, 0x0d));
    register_and_spread(ea, A, ipv4(10, 1, 0, 1));
    register_and_spread(eb, B, ipv4(10, 1, 0, 2));
    register_and_spread(eb2, B, ipv4(10, 1, 0, 3));
    register_and_spread(ec, C, ipv4(10, 1, 0, 4));
    if (HasFatalFailure()) return;

    // A registration passed on by another supernode makes no local record.
    const std::set<std::string> homes[] = {
        {mac_text(ea.mac)}, {mac_text(eb.mac), mac_text(eb2.mac)}, {mac_text(ec.mac)}};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(edge_macs(i, room), homes[i]) << "edges of node " << i;

    // B does not know ea and asks the federation; A answers, C (which only
    // heard of ea) drops the query, and B hands A's answer to eb.
    ASSERT_TRUE(eb.query_peer(ea.mac));
    auto info = eb.receive_type(MSG_TYPE_PEER_INFO);
    ASSERT_TRUE(info.has_value()) << "no PEER_INFO for the edge at A";
    EXPECT_EQ(info->from_port, nodes[B].port);
    EXPECT_EQ(info->hdr.flags, FLAG_FROM_SUPERNODE);
    EXPECT_EQ(info->hdr.ttl, 1) << "A answers with 2 hops, B passes it on with one less";
    EXPECT_STREQ(info->hdr.community.data(), room.c_str());
    EXPECT_EQ(info->peer_info.src_mac, eb.mac);
    EXPECT_EQ(info->peer_info.peer_mac, ea.mac);
    expect_loopback(info->peer_info.sock, ea.port(), "the public socket of the edge at A");
    EXPECT_EQ(info->peer_info.load, 0u);
    EXPECT_EQ(info->peer_info.uptime, 0u);
    EXPECT_TRUE(nodes[A].wait_for_count("Tx PEER_INFO to " + mac_text(eb.mac), 1));
    const std::string dropped =
        "QUERY_PEER on unknown edge from supernode " + mac_text(eb.mac) + ", dropping the packet";
    EXPECT_TRUE(nodes[C].wait_for_count(dropped, 1)) << dropped;

    // A query for an edge that nobody has goes to A and C and dies there.
    ASSERT_TRUE(eb.query_peer(make_mac(0x02, 0, 0, 0, 0x0b, 0xee)));
    EXPECT_TRUE(nodes[A].wait_for_count(dropped, 1)) << dropped;
    EXPECT_TRUE(nodes[C].wait_for_count(dropped, 2)) << dropped;

    // Unicast both ways: each supernode sends straight to the one that
    // passed on the destination's registration, which delivers it.
    struct unicast_case {
        test_edge* from;
        test_edge* to;
        std::size_t via;   // the sender's supernode
        std::size_t home;  // the destination's supernode
        const char* text;
    } cases[] = {
        {&eb, &ea, B, A, "from B to A"},
        {&ea, &eb, A, B, "from A to B"},
        {&ec, &eb2, C, B, "from C to B"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.text);
        const std::string assoc =
            "found mac address associated with a known supernode, forwarding packet to that supernode";
        const std::size_t before = nodes[cs.via].count(assoc);
        ASSERT_TRUE(cs.from->send_packet(cs.to->mac, bytes_of(cs.text)));
        auto m = cs.to->receive();
        ASSERT_TRUE(m.has_value()) << "not delivered";
        EXPECT_EQ(m->hdr.msg_type, MSG_TYPE_PACKET);
        EXPECT_EQ(m->from_port, nodes[cs.home].port);
        EXPECT_EQ(m->hdr.flags, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
        EXPECT_EQ(m->hdr.ttl, 1);
        EXPECT_EQ(m->packet.src_mac, cs.from->mac);
        EXPECT_EQ(m->packet.dst_mac, cs.to->mac);
        expect_loopback(m->packet.sock, cs.from->port(), "the sender's public socket");
        EXPECT_EQ(payload_text(*m), cs.text);
        EXPECT_TRUE(nodes[cs.via].wait_for_count(assoc, before + 1)) << assoc;
    }

    // A broadcast from eb reaches eb2 at B and, through A and C, ea and ec;
    // nobody gets it twice and eb does not get it back.
    const mac_address all = mac_from_text("FF:FF:FF:FF:FF:FF");
    ASSERT_TRUE(eb.send_packet(all, bytes_of("to everyone")));
    struct copy_case {
        test_edge* edge;
        std::size_t via;
    } copies[] = {{&eb2, B}, {&ea, A}, {&ec, C}};
    for (const auto& cp : copies) {
        SCOPED_TRACE(mac_text(cp.edge->mac));
        auto m = cp.edge->receive();
        ASSERT_TRUE(m.has_value()) << "broadcast not delivered";
        EXPECT_EQ(m->hdr.msg_type, MSG_TYPE_PACKET);
        EXPECT_EQ(m->from_port, nodes[cp.via].port);
        EXPECT_EQ(m->packet.src_mac, eb.mac);
        EXPECT_EQ(m->packet.dst_mac, all);
        expect_loopback(m->packet.sock, eb.port(), "the sender's public socket");
        EXPECT_EQ(payload_text(*m), "to everyone");
    }
    for (test_edge* e : {&ea, &eb, &eb2, &ec}) {
        auto extra = e->receive_all(500ms);
        EXPECT_TRUE(extra.empty()) << mac_text(e->mac) << " got " << extra.size() << " more, the first of type "
                                   << (extra.empty() ? 0 : int(extra[0].hdr.msg_type));
    }
}

TSAN_TEST_F(Federation, PingIsAnsweredWithLoadUptimeAndVersion) {
    start_ring(2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(federation_formed());
    const std::size_t A = 0, B = 1;
    const std::string room = "ping-room";
    test_edge pa(nodes[A].port, room, make_mac(0x02, 0, 0, 0, 0x0c, 0x01));
    test_edge pb(nodes[B].port, room, make_mac(0x02, 0, 0, 0, 0x0c, 0x02));
    test_edge q(nodes[A].port, room, make_mac(0x02, 0, 0, 0, 0x0c, 0x03));

    auto ping = [&](test_edge& p, std::size_t node, uint32_t load) -> uint32_t {
        SCOPED_TRACE("PING of " + mac_text(p.mac) + " to node " + std::to_string(node));
        if (!p.query_peer(mac_address{})) {
            ADD_FAILURE() << "not sent";
            return 0;
        }
        auto m = p.receive_type(MSG_TYPE_PEER_INFO);
        if (!m) {
            ADD_FAILURE() << "no PONG";
            return 0;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                              spawned[node]);
        EXPECT_EQ(m->from_port, nodes[node].port);
        EXPECT_EQ(m->hdr.flags, FLAG_FROM_SUPERNODE) << "a PONG carries no second socket";
        EXPECT_EQ(m->hdr.ttl, 2);
        EXPECT_STREQ(m->hdr.community.data(), room.c_str());
        EXPECT_EQ(m->key_used, 0) << "plain community, plain answer";
        EXPECT_EQ(m->peer_info.peer_flags, 0);
        EXPECT_EQ(m->peer_info.src_mac, node_mac(node));
        EXPECT_EQ(m->peer_info.peer_mac, mac_address{});
        expect_loopback(m->peer_info.sock, p.port(), "the asker's public socket");
        EXPECT_EQ(m->peer_info.load, load);
        EXPECT_LE(m->peer_info.uptime, static_cast<uint32_t>(elapsed.count()) + 1);
        EXPECT_STREQ(m->peer_info.version.data(), node_version(node).c_str());
        EXPECT_EQ(m->body_end, m->raw.size());
        return m->peer_info.uptime;
    };

    // The federation with one other supernode counts (1 + 1) * 2; a plain
    // community counts its edges plus one. A PING for a community that a
    // supernode does not know is answered all the same.
    const auto t1 = std::chrono::steady_clock::now();
    const uint32_t u1 = ping(pa, A, 4);
    ping(pb, B, 4);

    // pa's registration creates the community at A with one edge, and at B
    // (which only hears of it) with none.
    register_and_spread(pa, A, ipv4(10, 2, 0, 1));
    if (HasFatalFailure()) return;
    ping(pa, A, 6);
    ping(pb, B, 5);
    register_and_spread(q, A, ipv4(10, 2, 0, 3));
    if (HasFatalFailure()) return;
    ping(pa, A, 7);
    ping(pb, B, 5);

    // The uptime counts seconds.
    std::this_thread::sleep_until(t1 + 2500ms);
    const uint32_t u2 = ping(pa, A, 7);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1);
    EXPECT_GE(u2, u1 + static_cast<uint32_t>(gap.count() / 1000) - 1) << "uptime " << u1 << " then " << u2;
    EXPECT_LE(u2, u1 + static_cast<uint32_t>(gap.count() / 1000) + 1) << "uptime " << u1 << " then " << u2;
}

TSAN_TEST_F(Federation, UnregisterRemovesAnEdgeOnlyWithItsToken) {
    start_ring(2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(federation_formed());
    const std::size_t A = 0;
    const std::string room = "leave-room";
    const auth_token right = make_token(AUTH_FIXED_TOKEN, "right-token");
    test_edge leaver(nodes[A].port, room, make_mac(0x02, 0, 0, 0, 0x0d, 0x01));
    test_edge sender(nodes[A].port, room, make_mac(0x02, 0, 0, 0, 0x0d, 0x02));
    register_and_spread(leaver, A, ipv4(10, 3, 0, 1), right);
    register_and_spread(sender, A, ipv4(10, 3, 0, 2));
    if (HasFatalFailure()) return;

    struct unregister_case {
        const char* what;
        auth_token auth;
        bool removed;
    } cases[] = {
        {"another token", make_token(AUTH_FIXED_TOKEN, "wrong-token"), false},
        {"the right bytes and one more", make_token(AUTH_FIXED_TOKEN, std::string("right-token\0", 12)), false},
        {"no token", auth_token{}, false},
        {"the token it registered with", right, true},
    };
    const std::string rx = "Rx UNREGISTER_SUPER from " + mac_text(leaver.mac);
    std::size_t n = 0;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        ASSERT_TRUE(leaver.unregister_super(cs.auth));
        ASSERT_TRUE(nodes[A].wait_for_count(rx, ++n)) << rx;
        const std::set<std::string> want =
            cs.removed ? std::set<std::string>{mac_text(sender.mac)}
                       : std::set<std::string>{mac_text(leaver.mac), mac_text(sender.mac)};
        EXPECT_EQ(edge_macs(A, room), want);

        const std::string text = std::string("after ") + cs.what;
        ASSERT_TRUE(sender.send_packet(leaver.mac, bytes_of(text)));
        auto m = leaver.receive(cs.removed ? 1000ms : EDGE_REPLY_TIMEOUT);
        if (cs.removed) {
            EXPECT_FALSE(m.has_value()) << "still delivered: " << (m ? payload_text(*m) : "");
        } else {
            ASSERT_TRUE(m.has_value()) << "not delivered";
            EXPECT_EQ(payload_text(*m), text);
        }
        // Nothing answers an UNREGISTER_SUPER.
        EXPECT_TRUE(leaver.receive_all(200ms).empty());
    }
}

TSAN_TEST_F(Federation, ScriptedSupernodeIsRegisteredWithAndItsListIsLearnt) {
    // A names the scripted supernode S; B names A.
    udp_client fake_sock;
    udp_client phantom;  // a supernode that only S's list names
    const mac_address fake_mac = make_mac(0x02, 0x5e, 0x0f, 0, 0, 0x5f);
    const mac_address phantom_mac = make_mac(0x02, 0x5e, 0x0f, 0, 0, 0x70);
    const federation_keys keys = make_federation_keys(FED);
    nodes.emplace_back();
    nodes.emplace_back();
    launch({{known_sn{fake_sock.port()}}, {known_sn{nodes[0].port}}});
    if (HasFatalFailure()) return;
    const std::size_t A = 0, B = 1;
    ASSERT_TRUE(federation_formed());

    // Everything a supernode sends into the federation is encrypted with the
    // federation's static keys. (B may register with S too, see below.)
    auto receive_from_a = [&](udp_client& sock, uint8_t type) -> std::optional<parsed_msg> {
        const auto deadline = std::chrono::steady_clock::now() + FORMATION_LIMIT;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            uint16_t from = 0;
            auto d = sock.receive(left, &from);
            if (!d) return std::nullopt;
            EXPECT_FALSE(header_looks_plain(*d)) << "a plain header went into the federation";
            auto m = unseal(keys, *d);
            EXPECT_TRUE(m.has_value()) << "the federation's keys do not open it";
            if (m && from == nodes[A].port && m->hdr.msg_type == type) return m;
        }
    };
    auto expect_register_super_from_a = [&](const parsed_msg& m) {
        EXPECT_EQ(m.hdr.flags, FLAG_FROM_SUPERNODE);
        EXPECT_EQ(m.hdr.ttl, 2);
        EXPECT_STREQ(m.hdr.community.data(), keys.name.c_str());
        EXPECT_EQ(m.reg_super.edge_mac, node_mac(A));
        EXPECT_EQ(m.reg_super.tap_addr, 0u);
        EXPECT_EQ(m.reg_super.tap_prefix, 0);
        EXPECT_EQ(m.reg_super.desc, (std::array<char, 16>{}));
        EXPECT_EQ(m.reg_super.auth.scheme, AUTH_FIXED_TOKEN);
        EXPECT_GT(m.reg_super.auth.token_size, 0);
        EXPECT_EQ(m.body_end, m.raw.size()) << "no socket field, nothing after the key time";
    };
    auto reg = receive_from_a(fake_sock, MSG_TYPE_REGISTER_SUPER);
    ASSERT_TRUE(reg.has_value()) << "A never registered with the supernode it names";
    expect_register_super_from_a(*reg);

    auto ack_to_a = [&](uint32_t cookie) {
        msg_register_super_ack ack{};
        ack.cookie = cookie;
        ack.src_mac = fake_mac;
        ack.reg_lifetime = 15;
        ack.sock = loopback_sock(nodes[A].port);
        std::vector<uint8_t> list = loopback_sn_entry(phantom.port(), phantom_mac);
        const std::vector<uint8_t> b_entry = loopback_sn_entry(nodes[B].port, node_mac(B));
        list.insert(list.end(), b_entry.begin(), b_entry.end());
        return send_sealed(fake_sock, nodes[A].port, keys,
                           build_register_super_ack(keys.name, FLAG_FROM_SUPERNODE | FLAG_SOCKET, ack, list));
    };
    const std::string rx_ack = "Rx REGISTER_SUPER_ACK from MAC " + mac_text(fake_mac) + " [" +
                               loopback_text(fake_sock.port()) + "] (external " + loopback_text(nodes[A].port) +
                               ")";
    const fed_row b_row{mac_text(node_mac(B)), loopback_text(nodes[B].port), "1"};
    const fed_row fake_row{mac_text(fake_mac), loopback_text(fake_sock.port()), "0"};
    const fed_row phantom_row{mac_text(phantom_mac), loopback_text(phantom.port()), "1"};
    // Only A's list: once A has heard of S, the ACKs that B gets from A may
    // name S too, and B then registers with it as well.
    auto at_a = [](std::vector<fed_row> rows) {
        std::sort(rows.begin(), rows.end());
        return [rows](std::size_t i) {
            return i == 0 ? std::optional(rows) : std::nullopt;
        };
    };

    // An answer with another cookie changes nothing: S has not answered
    // A's cookie yet, so not even its MAC address is taken, nor its list.
    const fed_row unanswered_row{"", loopback_text(fake_sock.port()), "0"};
    ASSERT_TRUE(ack_to_a(reg->reg_super.cookie + 1));
    EXPECT_TRUE(nodes[A].wait_for_count("Rx REGISTER_SUPER_ACK with wrong or old cookie", 1));
    EXPECT_TRUE(nodes[A].wait_for_count(rx_ack, 1)) << rx_ack;
    EXPECT_TRUE(lists_become(at_a({b_row, unanswered_row}), 3s));

    // The right cookie: the phantom is added; B, listed too, is not doubled.
    ASSERT_TRUE(ack_to_a(reg->reg_super.cookie));
    EXPECT_TRUE(nodes[A].wait_for_count(rx_ack, 2)) << rx_ack;
    EXPECT_TRUE(lists_become(at_a({b_row, fake_row, phantom_row}), 3s));

    // A registers with the phantom, which may now answer.
    auto to_phantom = receive_from_a(phantom, MSG_TYPE_REGISTER_SUPER);
    ASSERT_TRUE(to_phantom.has_value()) << "A never registered with the supernode it learnt of";
    expect_register_super_from_a(*to_phantom);
    EXPECT_NE(to_phantom->reg_super.cookie, reg->reg_super.cookie) << "every registration draws a new cookie";

    // S registers with A: the encrypted ACK lists B at most, never S itself
    // nor the phantom, which has not been heard from.
    bool listed_b = false;
    for (uint32_t attempt = 0; attempt < 30 && !listed_b && !HasFailure(); ++attempt) {
        SCOPED_TRACE("registration " + std::to_string(attempt));
        msg_register_super r{};
        r.cookie = 0x7000 + attempt;
        r.edge_mac = fake_mac;
        r.auth = make_token(AUTH_FIXED_TOKEN, "scripted-sn");
        ASSERT_TRUE(send_sealed(fake_sock, nodes[A].port, keys,
                                build_register_super(keys.name, FLAG_FROM_SUPERNODE, r)));
        auto ack = receive_from_a(fake_sock, MSG_TYPE_REGISTER_SUPER_ACK);
        ASSERT_TRUE(ack.has_value()) << "no ACK";
        EXPECT_EQ(ack->hdr.flags, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
        EXPECT_STREQ(ack->hdr.community.data(), keys.name.c_str());
        EXPECT_EQ(ack->ack.cookie, r.cookie);
        EXPECT_EQ(ack->ack.src_mac, node_mac(A));
        expect_loopback(ack->ack.sock, fake_sock.port(), "S as A sees it");
        EXPECT_EQ(ack->ack.tap_addr, 0u);
        EXPECT_EQ(ack->body_end, ack->raw.size());
        for (const auto& en : split_sn_list(ack->sn_list)) {
            EXPECT_EQ(en, loopback_sn_entry(nodes[B].port, node_mac(B))) << sn_entry_text(en);
            listed_b = true;
        }
    }
    EXPECT_TRUE(listed_b);
    // A supernode's registration makes no edge anywhere and changes nothing
    // in the lists.
    EXPECT_TRUE(lists_become(at_a({b_row, fake_row, phantom_row}), 3s));
}
