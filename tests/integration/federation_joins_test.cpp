// Joining a federation, on the real binary: a supernode that registers with
// us, or that an ACK lists, is registered with at once and trusted only once
// it has answered with our cookie -- until then it is sent nothing else and
// nothing it sends but its answer and its own registration is believed, so
// that spoofed joins make no amplifier of the federation. An ACK lists a few
// supernodes only; and what a member says it sees us as never makes us take
// an honest supernode for ourselves.
//
// Supernodes that federate with addresses taken from datagrams, and tests
// that send what a hostile member would, run in a network of their own.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <thread>

#include "federation_support.h"
#include "private_network.h"
#include "test_edge.h"
#include "tsan_test.h"

using namespace std::chrono_literals;

namespace {

const std::string FED = "joins-fed";
const mac_address SN_MAC = make_mac(0x02, 0x5e, 0x7b, 0, 0, 0x01);
constexpr std::chrono::seconds REFRESH_LIMIT{15};
// A round trip on loopback takes well under a millisecond; this is only
// the bound of the wait, far below the 20 s after which a refresh would
// register with a supernode that has just been heard from.
constexpr std::chrono::seconds ROUND_TRIP_LIMIT{3};

mac_address node_mac(std::size_t i) {
    return make_mac(0x02, 0x5e, 0x7b, 0, 1, static_cast<uint8_t>(i));
}
std::string loopback_text(uint16_t port) {
    return sock_text(loopback_sock(port));
}
std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}
// What a supernode logs once a record has answered its cookie.
std::string in_use_line(uint16_t port, const mac_address& mac) {
    return "supernode " + loopback_text(port) + " [" + mac_text(mac) + "] answered our REGISTER_SUPER: federated from now on";
}

class FederationJoins : public ::testing::Test {
protected:
    private_network_member net;
    std::deque<test_supernode> nodes;
    udp_client mgmt;

    void SetUp() override {
        if (!net.entered) GTEST_SKIP() << net.why;
    }
    void TearDown() override { stop_nodes(nodes); }

    // Node i runs with "-F FED -m <mac> -v..." and `extra`, where "<n>"
    // stands for node n's port.
    void launch(const std::vector<std::vector<std::string>>& extra, const std::vector<mac_address>& macs) {
        for (std::size_t i = 0; i < extra.size(); ++i) nodes.emplace_back();
        for (std::size_t i = 0; i < extra.size(); ++i) {
            std::vector<std::string> args = {"-F", FED, "-m", mac_text(macs[i])};
            for (std::string a : extra[i]) {
                for (std::size_t n = 0; n < nodes.size(); ++n) {
                    const std::string tag = "<" + std::to_string(n) + ">";
                    if (auto at = a.find(tag); at != std::string::npos)
                        a.replace(at, tag.size(), std::to_string(nodes[n].port));
                }
                args.push_back(a);
            }
            ASSERT_TRUE(nodes[i].start(args)) << nodes[i].log();
        }
    }

    uint64_t drops(std::size_t node, const std::string& reason) {
        for (auto& n : nodes) n.log();  // keep the log pipes drained
        auto rows = mgmt_read(mgmt, nodes[node].mgmt_port, "drops");
        EXPECT_TRUE(rows.has_value()) << "the management port did not answer";
        if (rows)
            for (auto& r : *rows)
                if (row_value(r, "reason") == reason) return std::stoull(row_value(r, "count"));
        return 0;
    }
    std::set<std::string> edge_macs(std::size_t node, const std::string& community) {
        std::set<std::string> out;
        if (auto rows = mgmt_read(mgmt, nodes[node].mgmt_port, "edges"))
            for (auto& r : *rows)
                if (row_value(r, "community") == community) out.insert(row_value(r, "macaddr"));
        return out;
    }

    // Waits until node `at` has the registration of `e` that node `from`
    // passed on.
    bool heard_forward(std::size_t at, const test_edge& e, std::size_t from) {
        return nodes[at].wait_for_count(
            "Rx REGISTER_SUPER for " + mac_text(e.mac) + " [" + loopback_text(nodes[from].port) + "]", 1);
    }
    void register_at(test_edge& e, uint32_t tap) {
        auto r = e.register_super({.tap_addr = tap, .tap_prefix = 24});
        ASSERT_TRUE(r.has_value()) << mac_text(e.mac) << ": no answer";
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK) << mac_text(e.mac);
    }
    // ea registers at node 0 and eb at node 1 (10.<subnet>.0.1 and .2); then
    // each node must have the other's registration passed on.
    void register_pair(test_edge& ea, test_edge& eb, uint8_t subnet) {
        register_at(ea, ipv4(10, subnet, 0, 1));
        register_at(eb, ipv4(10, subnet, 0, 2));
        if (HasFatalFailure()) return;
        EXPECT_TRUE(heard_forward(0, eb, 1)) << "node 0 does not believe node 1";
        EXPECT_TRUE(heard_forward(1, ea, 0)) << "node 0 does not pass registrations on to node 1";
    }
    // Sends `n` numbered frames from `from` to `to`; how many arrive.
    std::size_t frames_across(test_edge& from, test_edge& to, std::size_t n) {
        std::size_t got = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string text = "frame " + std::to_string(i);
            if (!from.send_packet(to.mac, bytes_of(text))) continue;
            auto m = to.receive(1000ms);
            if (m && m->hdr.msg_type == MSG_TYPE_PACKET && payload_text(*m) == text) ++got;
        }
        return got;
    }
};

std::vector<uint8_t> plain_message(const std::string& community, uint8_t type, uint16_t flags,
                                   const auto& encode_body) {
    return encoded([&](uint8_t* b, std::size_t& i) { encode_body(b, i, make_header(community, type, flags)); });
}

}  // namespace

// A stranger that knows the federation's name joins from an address of its
// choosing. It gets its ACK and one REGISTER_SUPER of ours, no longer than
// its own, and nothing else: no registration, query or frame is passed on to
// it. What it sends as a federated supernode (a forwarded registration that
// would move an edge away, a NAK that would remove one, a PEER_INFO) is
// dropped as from an unknown supernode. Once it answers with our cookie it
// is a member within that round trip, and registrations reach it.
TSAN_TEST_F(FederationJoins, UnconfirmedJoinerGetsNothingButOurRegistrationAndIsNotBelieved) {
    launch({{}}, {SN_MAC});
    if (HasFatalFailure()) return;
    test_supernode& sn = nodes[0];
    const federation_keys keys = make_federation_keys(FED);
    const std::string room = "joins-room";
    test_edge e1(sn.port, room, make_mac(0x02, 0, 0, 0, 0x7b, 0x01));
    test_edge e2(sn.port, room, make_mac(0x02, 0, 0, 0, 0x7b, 0x02));
    register_at(e1, ipv4(10, 7, 0, 1));
    register_at(e2, ipv4(10, 7, 0, 2));
    if (HasFatalFailure()) return;

    const mac_address joiner_mac = make_mac(0x02, 0x5e, 0x7b, 0, 0, 0x66);
    scripted_member joiner(joiner_mac, keys);
    ASSERT_TRUE(joiner.join(sn.port));
    ASSERT_TRUE(joiner.receive_from(sn.port, MSG_TYPE_REGISTER_SUPER_ACK, 4s)) << "no ACK";
    auto ours = joiner.receive_from(sn.port, MSG_TYPE_REGISTER_SUPER, ROUND_TRIP_LIMIT);
    ASSERT_TRUE(ours.has_value()) << "not registered with at once";
    EXPECT_EQ(ours->reg_super.edge_mac, SN_MAC);
    EXPECT_NE(ours->reg_super.cookie, 0u);
    EXPECT_LE(ours->wire.size(), std::size_t{79}) << "no longer than the join";

    // What would go to a federated supernode: a registration, a query for an
    // edge nobody here has, frames for an unknown MAC and for everyone.
    test_edge e3(sn.port, room, make_mac(0x02, 0, 0, 0, 0x7b, 0x03));
    register_at(e3, ipv4(10, 7, 0, 3));
    const mac_address nobody = make_mac(0x02, 0, 0, 0, 0x7b, 0xee);
    ASSERT_TRUE(e1.query_peer(nobody));
    ASSERT_TRUE(e1.send_packet(nobody, bytes_of("to nobody")));
    ASSERT_TRUE(e1.send_packet(mac_from_text("FF:FF:FF:FF:FF:FF"), bytes_of("to everyone")));
    auto p = probe(e2, e1, "after the traffic");
    EXPECT_TRUE(p && payload_text(*p) == "after the traffic");
    for (test_edge* e : {&e1, &e2, &e3}) e->receive_all(200ms);
    const auto extra = joiner.sock.receive_all(300ms);
    EXPECT_TRUE(extra.empty()) << "the joiner got " << extra.size() << " more datagrams";

    // Nor is it believed.
    const uint64_t unknown_before = drops(0, "unknown_supernode");
    msg_register_super moved{};
    moved.cookie = 7;
    moved.edge_mac = e1.mac;
    moved.sock = e1.public_sock();
    msg_register_super_nak nak{};
    nak.cookie = 8;
    nak.edge_mac = e2.mac;
    msg_peer_info info{};
    info.src_mac = e1.mac;
    info.peer_mac = nobody;
    info.sock = loopback_sock(joiner.sock.port());
    const uint16_t from_sn = FLAG_FROM_SUPERNODE | FLAG_SOCKET;
    const std::vector<std::vector<uint8_t>> hostile = {
        plain_message(room, MSG_TYPE_REGISTER_SUPER, from_sn,
                      [&](uint8_t* b, std::size_t& i, const common_header& h) { encode_register_super(b, i, h, moved); }),
        plain_message(room, MSG_TYPE_REGISTER_SUPER_NAK, from_sn,
                      [&](uint8_t* b, std::size_t& i, const common_header& h) { encode_register_super_nak(b, i, h, nak); }),
        plain_message(room, MSG_TYPE_PEER_INFO, FLAG_FROM_SUPERNODE,
                      [&](uint8_t* b, std::size_t& i, const common_header& h) { encode_peer_info(b, i, h, info); }),
    };
    for (const auto& d : hostile) ASSERT_TRUE(joiner.sock.send_to(sn.port, d.data(), d.size()));
    p = probe(e2, e1, "e1 is still here");
    EXPECT_TRUE(p && payload_text(*p) == "e1 is still here") << "e1 was moved away";
    p = probe(e1, e2, "e2 is still here");
    EXPECT_TRUE(p && payload_text(*p) == "e2 is still here") << "e2 was removed";
    EXPECT_TRUE(e1.receive_all(200ms).empty()) << "a PEER_INFO was relayed";
    EXPECT_EQ(drops(0, "unknown_supernode"), unknown_before + hostile.size());
    EXPECT_EQ(edge_macs(0, room), (std::set<std::string>{mac_text(e1.mac), mac_text(e2.mac), mac_text(e3.mac)}));

    // It answers our cookie: a member from then on.
    ASSERT_TRUE(joiner.answer(sn.port, ours->reg_super, loopback_sock(sn.port)));
    EXPECT_TRUE(sn.wait_for_count(in_use_line(joiner.sock.port(), joiner_mac), 1, ROUND_TRIP_LIMIT));
    test_edge e4(sn.port, room, make_mac(0x02, 0, 0, 0, 0x7b, 0x04));
    register_at(e4, ipv4(10, 7, 0, 4));
    auto fwd = joiner.receive_from(sn.port, MSG_TYPE_REGISTER_SUPER, 4s);
    ASSERT_TRUE(fwd.has_value()) << "a member gets the registrations passed on";
    EXPECT_EQ(fwd->reg_super.edge_mac, e4.mac);
}

// Two real supernodes, one naming the other: the named one is registered
// with by the other's first pass, registers back at once, and each is in
// use at the other within that round trip -- not after the 20 s that a
// refresh waits for a supernode just heard from. Their edges then reach each
// other.
TSAN_TEST_F(FederationJoins, HonestJoinerIsInUseWithinARoundTrip) {
    launch({{}, {"-l", "127.0.0.1:<0>"}}, {node_mac(0), node_mac(1)});
    if (HasFatalFailure()) return;
    const std::size_t A = 0, B = 1;
    // A management request wakes B's main loop, whose first pass registers
    // with A.
    edge_macs(B, "-/-");
    ASSERT_TRUE(nodes[B].wait_for_count("send REGISTER_SUPER to " + loopback_text(nodes[A].port), 1, REFRESH_LIMIT));
    EXPECT_TRUE(nodes[A].wait_for_count(in_use_line(nodes[B].port, node_mac(B)), 1, ROUND_TRIP_LIMIT))
        << "A does not use B";
    EXPECT_TRUE(nodes[B].wait_for_count(in_use_line(nodes[A].port, node_mac(A)), 1, ROUND_TRIP_LIMIT))
        << "B does not use A";

    const std::string room = "pair-room";
    test_edge ea(nodes[A].port, room, make_mac(0x02, 0, 0, 0, 0x7c, 0x0a));
    test_edge eb(nodes[B].port, room, make_mac(0x02, 0, 0, 0, 0x7c, 0x0b));
    register_pair(ea, eb, 8);
    if (HasFatalFailure()) return;
    EXPECT_EQ(frames_across(ea, eb, 20), 20u);
    EXPECT_EQ(frames_across(eb, ea, 20), 20u);
}

// A member M answers A's REGISTER_SUPER with A's cookie -- and says it sees A
// at B's address, B being an honest supernode A names with -l. A must not
// take B for itself: B stays in use, and frames between the two
// supernodes' edges still cross, all 20 of them each way.
TSAN_TEST_F(FederationJoins, ForgedExternalAddressDoesNotSplitTheFederation) {
    const federation_keys keys = make_federation_keys(FED);
    const mac_address m_mac = make_mac(0x02, 0x5e, 0x7b, 0, 0, 0x4d);
    scripted_member member(m_mac, keys);
    launch({{"-l", "127.0.0.1:<1>", "-l", "127.0.0.1:" + std::to_string(member.sock.port())}, {"-l", "127.0.0.1:<0>"}},
           {node_mac(0), node_mac(1)});
    if (HasFatalFailure()) return;
    const std::size_t A = 0, B = 1;
    edge_macs(A, "-/-");  // wakes A's main loop, whose first pass registers with B and M
    ASSERT_TRUE(nodes[A].wait_for_count("Rx REGISTER_SUPER_ACK from MAC " + mac_text(node_mac(B)), 1, REFRESH_LIMIT));

    auto reg = member.receive_from(nodes[A].port, MSG_TYPE_REGISTER_SUPER, REFRESH_LIMIT);
    ASSERT_TRUE(reg.has_value()) << "A never registered with M";
    ASSERT_TRUE(member.answer(nodes[A].port, reg->reg_super, loopback_sock(nodes[B].port)));
    ASSERT_TRUE(nodes[A].wait_for_count("Rx REGISTER_SUPER_ACK from MAC " + mac_text(m_mac) + " [" +
                                            loopback_text(member.sock.port()) + "] (external " +
                                            loopback_text(nodes[B].port) + ")",
                                        1));

    const std::string room = "split-room";
    test_edge ea(nodes[A].port, room, make_mac(0x02, 0, 0, 0, 0x7d, 0x0a));
    test_edge eb(nodes[B].port, room, make_mac(0x02, 0, 0, 0, 0x7d, 0x0b));
    register_pair(ea, eb, 9);
    if (HasFatalFailure()) return;
    EXPECT_EQ(frames_across(ea, eb, 20), 20u);
    EXPECT_EQ(frames_across(eb, ea, 20), 20u);
    EXPECT_EQ(nodes[A].count("no longer using supernode " + loopback_text(nodes[B].port)), 0u);
    EXPECT_EQ(drops(A, "own_address"), 0u);
}

// With 20 members in use, an edge's ACK lists at most 8 of them (the
// default of --max-ack-supernodes), where the whole window would often be
// twice as many; and the bound is reached.
TSAN_TEST_F(FederationJoins, AckListsAFewSupernodesOnly) {
    launch({{}}, {SN_MAC});
    if (HasFatalFailure()) return;
    test_supernode& sn = nodes[0];
    const federation_keys keys = make_federation_keys(FED);
    std::deque<scripted_member> members;
    for (std::size_t i = 0; i < 20; ++i) {
        members.emplace_back(node_mac(0x40 + i), keys);
        ASSERT_TRUE(members.back().join(sn.port));
    }
    // Each answers our REGISTER_SUPER (where one comes at once).
    for (auto& m : members) m.answer_next(sn.port, 1s);
    std::set<std::vector<uint8_t>> member_entries;
    for (auto& m : members) member_entries.insert(loopback_sn_entry(m.sock.port(), m.mac));

    test_edge e(sn.port, "few-room", make_mac(0x02, 0, 0, 0, 0x7e, 0x01));
    std::size_t most = 0;
    for (uint32_t attempt = 0; attempt < 10; ++attempt) {
        auto r = e.register_super({.cookie = 0x7e00 + attempt});
        ASSERT_TRUE(r.has_value() && r->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK) << attempt << " " << (r ? (int)r->hdr.msg_type : -1) << " " << e.undecryptable;
        const auto entries = split_sn_list(r->sn_list);
        EXPECT_LE(entries.size(), 8u) << "registration " << attempt << ": an ACK of " << r->raw.size() << " bytes";
        for (const auto& en : entries) EXPECT_TRUE(member_entries.count(en)) << sn_entry_text(en);
        most = std::max(most, entries.size());
    }
    EXPECT_EQ(most, 8u);
}

// Every REGISTER_SUPER_ACK that answers nothing we wait for is counted: a
// wrong cookie under wrong_cookie, the cookie of a registration that a forced
// refresh replaced before it was answered (honest: it was on its way) under
// stale_cookie. Here a new key time, brought by one member's answer, forces
// the refresh while the other has not answered yet.
TSAN_TEST_F(FederationJoins, RefusedAcksAreCountedByCause) {
    const federation_keys keys = make_federation_keys(FED);
    scripted_member named(make_mac(0x02, 0x5e, 0x7b, 0, 0, 0x4e), keys);
    scripted_member other(make_mac(0x02, 0x5e, 0x7b, 0, 0, 0x4f), keys);
    launch({{"-l", "127.0.0.1:" + std::to_string(named.sock.port()), "-l",
             "127.0.0.1:" + std::to_string(other.sock.port())}},
           {SN_MAC});
    if (HasFatalFailure()) return;
    test_supernode& sn = nodes[0];
    edge_macs(0, "-/-");  // wakes the main loop, whose first pass registers with both
    auto first = named.receive_from(sn.port, MSG_TYPE_REGISTER_SUPER, REFRESH_LIMIT);
    ASSERT_TRUE(first.has_value());
    auto to_other = other.receive_from(sn.port, MSG_TYPE_REGISTER_SUPER, ROUND_TRIP_LIMIT);
    ASSERT_TRUE(to_other.has_value());
    ASSERT_TRUE(other.answer(sn.port, to_other->reg_super, loopback_sock(sn.port), {}, 0x7fff0000u));
    auto second = named.receive_from(sn.port, MSG_TYPE_REGISTER_SUPER, ROUND_TRIP_LIMIT);
    ASSERT_TRUE(second.has_value()) << "no forced refresh";
    EXPECT_EQ(second->reg_super.key_time, 0x7fff0000u);
    ASSERT_NE(second->reg_super.cookie, first->reg_super.cookie);

    ASSERT_TRUE(named.answer(sn.port, first->reg_super, loopback_sock(sn.port)));
    msg_register_super forged = second->reg_super;
    forged.cookie ^= 0x00010000u;
    ASSERT_TRUE(named.answer(sn.port, forged, loopback_sock(sn.port)));
    ASSERT_TRUE(named.answer(sn.port, second->reg_super, loopback_sock(sn.port)));
    EXPECT_TRUE(sn.wait_for_count(in_use_line(named.sock.port(), named.mac), 1));
    EXPECT_EQ(sn.count("Rx REGISTER_SUPER_ACK with wrong or old cookie"), 2u);
    EXPECT_EQ(drops(0, "stale_cookie"), 1u);
    EXPECT_EQ(drops(0, "wrong_cookie"), 1u);
}
