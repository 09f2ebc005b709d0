// Associations of remote edges on the real binary, against members of the
// federation that the test plays itself: a member flooding forwarded
// registrations for new MACs fills its share of --max-remote-edges and no
// more, the other member still gets its own, and every refusal is counted;
// a PEER_INFO is relayed to an edge and made an association only as the one
// answer to a query that the edge sent; an edge that moves to another
// member takes its association along once the hold-down ends.
//
// The members are federated from datagrams, so these tests run in a network
// of their own.
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <thread>

#include "federation_support.h"
#include "private_network.h"
#include "test_edge.h"
#include "tsan_test.h"

using namespace std::chrono_literals;

namespace {

const std::string FED = "assoc-fed";
const std::string ROOM = "assoc-room";
const mac_address SN_MAC = make_mac(0x02, 0x5e, 0x7a, 0, 0, 0x01);

struct member {
    udp_client sock;
    mac_address mac;
    explicit member(uint8_t id) : mac(make_mac(0x02, 0x5e, 0x7a, 0, 1, id)) {}
};

mac_address far_edge(uint8_t member_id, uint32_t n) {
    return make_mac(0x02, 0xfe, member_id, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n));
}

class RemoteEdges : public ::testing::Test {
protected:
    private_network_member net;
    // Made only once the test is in its own network.
    std::unique_ptr<test_supernode> sn;
    std::unique_ptr<udp_client> mgmt;
    std::deque<member> members;
    const federation_keys keys = make_federation_keys(FED);

    void SetUp() override {
        if (!net.entered) GTEST_SKIP() << net.why;
    }
    void TearDown() override {
        if (!sn) return;
        sn->proc.signal(SIGTERM);
        EXPECT_TRUE(sn->proc.wait_exit(5s).has_value()) << "still runs 5 s after SIGTERM";
        if (HasFailure()) std::cout << "---- supernode log ----\n" << sn->log() << "---- end of log ----\n";
    }

    // The supernode names every member with -l; each answers its
    // REGISTER_SUPER with the cookie it carries, as a member does.
    void start(std::size_t count, const std::vector<std::string>& extra = {}) {
        sn = std::make_unique<test_supernode>();
        mgmt = std::make_unique<udp_client>();
        for (std::size_t i = 0; i < count; ++i) members.emplace_back(static_cast<uint8_t>(i + 1));
        std::vector<std::string> args = {"-F", FED, "-m", mac_text(SN_MAC)};
        for (const member& m : members) {
            args.push_back("-l");
            args.push_back("127.0.0.1:" + std::to_string(m.sock.port()));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sn->start(args)) << sn->log();
        mgmt_read(*mgmt, sn->mgmt_port, "info");  // wakes the loop, whose first pass registers
        for (member& m : members) {
            auto reg = receive_sealed(m.sock, keys, sn->port, MSG_TYPE_REGISTER_SUPER, 15s);
            ASSERT_TRUE(reg.has_value()) << "never registered with " << mac_text(m.mac);
            msg_register_super_ack ack{};
            ack.cookie = reg->reg_super.cookie;
            ack.src_mac = m.mac;
            ack.reg_lifetime = 15;
            ack.sock = loopback_sock(sn->port);
            send_to_sn(m, seal(keys, build_register_super_ack(keys.name, FLAG_FROM_SUPERNODE | FLAG_SOCKET, ack, {})));
            ASSERT_TRUE(sn->wait_for_count("Rx REGISTER_SUPER_ACK from MAC " + mac_text(m.mac), 1));
        }
    }

    void send_to_sn(member& m, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(m.sock.send_to(sn->port, bytes.data(), bytes.size()));
    }
    // A registration that member m passes on for an edge of its own.
    void forward_registration(member& m, const mac_address& edge) {
        msg_register_super reg{};
        reg.cookie = 0x600d;
        reg.edge_mac = edge;
        reg.sock = ipv4_sock(198, 51, 100, 7, 40000);
        send_to_sn(m, build_register_super(ROOM, FLAG_FROM_SUPERNODE | FLAG_SOCKET, reg));
    }
    void answer(member& m, const mac_address& asker, const mac_address& described) {
        msg_peer_info p{};
        p.src_mac = asker;
        p.peer_mac = described;
        p.sock = ipv4_sock(198, 51, 100, 8, 40001);
        send_to_sn(m, encoded([&](uint8_t* b, std::size_t& i) {
            encode_peer_info(b, i, make_header(ROOM, MSG_TYPE_PEER_INFO, FLAG_FROM_SUPERNODE), p);
        }));
    }

    uint64_t number(const std::string& command, const std::string& key, const std::string& value,
                    const std::string& member_name) {
        sn->log();  // keep the log pipe drained
        auto rows = mgmt_read(*mgmt, sn->mgmt_port, command);
        EXPECT_TRUE(rows.has_value()) << command << ": no answer";
        if (rows)
            for (const auto& r : *rows)
                if (key.empty() || row_value(r, key) == value) return std::stoull(row_value(r, member_name));
        return 0;
    }
    uint64_t drops(const std::string& reason) { return number("drops", "reason", reason, "count"); }
    uint64_t records() { return number("remote_edges", "", "", "records"); }

    // Member m passes on registrations for `count` new MACs from `first`
    // on, a few at a time, each batch taken in (associated or refused)
    // before the next goes: no datagram is lost to a full socket buffer.
    void flood(member& m, uint8_t id, uint32_t first, uint32_t count) {
        for (uint32_t sent = 0; sent < count && !HasFailure();) {
            const uint64_t before = records() + drops("remote_edge_cap");
            const uint32_t batch = std::min<uint32_t>(25, count - sent);
            for (uint32_t i = 0; i < batch; ++i) forward_registration(m, far_edge(id, first + sent + i));
            sent += batch;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (records() + drops("remote_edge_cap") < before + batch) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "registrations not taken in";
                std::this_thread::sleep_for(20ms);
            }
        }
    }
};

}  // namespace

// 200 associations, two members: a share of 100 each.
TSAN_TEST_F(RemoteEdges, AMemberFillsItsShareAndNoMore) {
    start(2, {"--max-remote-edges", "200"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(number("remote_edges", "", "", "share"), 100u);

    flood(members[0], 1, 0, 150);
    EXPECT_EQ(records(), 100u);
    EXPECT_EQ(drops("remote_edge_cap"), 50u);
    EXPECT_TRUE(sn->wait_for_count("associations of remote edges beyond --max-remote-edges or a supernode's share", 1));

    // The other member still gets its whole share; then the bound is reached.
    flood(members[1], 2, 0, 120);
    EXPECT_EQ(records(), 200u);
    EXPECT_EQ(number("remote_edges", "", "", "largest"), 100u);
    EXPECT_EQ(number("remote_edges", "", "", "senders"), 2u);
    EXPECT_EQ(drops("remote_edge_cap"), 70u);

    // A frame for an associated edge goes to its member alone; one for an
    // edge whose registration was refused goes to the whole federation.
    test_edge local(sn->port, ROOM, make_mac(0x02, 0, 0, 0, 0x7a, 1));
    ASSERT_TRUE(local.register_super().has_value());
    ASSERT_TRUE(local.send_packet(far_edge(1, 5), {'a'}));
    EXPECT_TRUE(receive_sealed(members[0].sock, keys, sn->port, MSG_TYPE_PACKET, 4s).has_value());
    EXPECT_FALSE(receive_sealed(members[1].sock, keys, sn->port, MSG_TYPE_PACKET, 300ms).has_value());
    ASSERT_TRUE(local.send_packet(far_edge(1, 140), {'b'}));
    EXPECT_TRUE(receive_sealed(members[1].sock, keys, sn->port, MSG_TYPE_PACKET, 4s).has_value());
}

TSAN_TEST_F(RemoteEdges, PeerInfoOnlyAsTheOneAnswerToAQuery) {
    start(2);
    if (HasFatalFailure()) return;
    test_edge asker(sn->port, ROOM, make_mac(0x02, 0, 0, 0, 0x7a, 1));
    test_edge other(sn->port, ROOM, make_mac(0x02, 0, 0, 0, 0x7a, 2));
    ASSERT_TRUE(asker.register_super().has_value());
    ASSERT_TRUE(other.register_super().has_value());
    const mac_address wanted = far_edge(1, 1);

    // Unasked: not relayed, not associated, counted.
    answer(members[0], asker.mac, wanted);
    auto p = probe(other, asker, "nothing before this");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(payload_text(*p), "nothing before this") << "an unasked PEER_INFO reached the edge";
    EXPECT_EQ(drops("unsolicited_peer_info"), 1u);
    EXPECT_EQ(records(), 0u);

    // Asked: the query goes to the members, the first answer to the edge.
    ASSERT_TRUE(asker.query_peer(wanted));
    for (member& m : members) {
        auto q = receive_sealed(m.sock, keys, sn->port, MSG_TYPE_QUERY_PEER, 4s);
        ASSERT_TRUE(q.has_value()) << "the query was not passed on";
        EXPECT_EQ(q->query.target_mac, wanted);
    }
    answer(members[0], asker.mac, wanted);
    auto info = asker.receive_type(MSG_TYPE_PEER_INFO);
    ASSERT_TRUE(info.has_value()) << "the answer was not relayed";
    EXPECT_EQ(info->peer_info.peer_mac, wanted);
    EXPECT_EQ(records(), 1u);

    // Only once: the same answer again, from either member, goes nowhere.
    answer(members[0], asker.mac, wanted);
    answer(members[1], asker.mac, wanted);
    p = probe(other, asker, "one answer only");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(payload_text(*p), "one answer only") << "a second answer reached the edge";
    EXPECT_EQ(drops("unsolicited_peer_info"), 3u);
    EXPECT_EQ(records(), 1u);
}

// An edge that moves from one member to another: the new member's
// registration waits while the association is younger than the hold-down,
// frames keep going to the first member meanwhile, and once the hold-down
// ends the loop moves the association -- one change -- and frames follow
// the edge. The first member confirming the edge later only waits again.
TSAN_TEST_F(RemoteEdges, AMovedEdgeTakesItsAssociationAlongOnceTheHoldDownEnds) {
    start(2);
    if (HasFatalFailure()) return;
    const mac_address moving = far_edge(1, 1);
    test_edge local(sn->port, ROOM, make_mac(0x02, 0, 0, 0, 0x7a, 1));
    ASSERT_TRUE(local.register_super().has_value());

    forward_registration(members[0], moving);
    const auto taken = std::chrono::steady_clock::now();
    for (int i = 0; i < 100 && records() < 1; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(records(), 1u);
    forward_registration(members[1], moving);
    for (int i = 0; i < 100 && number("remote_edges", "", "", "pending") < 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(number("remote_edges", "", "", "pending"), 1u);
    EXPECT_EQ(number("remote_edges", "", "", "changes"), 0u);

    // Within the hold-down: to the first member alone.
    ASSERT_TRUE(local.send_packet(moving, {'a'}));
    EXPECT_TRUE(receive_sealed(members[0].sock, keys, sn->port, MSG_TYPE_PACKET, 4s).has_value());
    EXPECT_FALSE(receive_sealed(members[1].sock, keys, sn->port, MSG_TYPE_PACKET, 300ms).has_value());

    // The hold-down ends 10 s after the association was made; the loop
    // takes the claim up within a pass or two of that.
    const auto deadline = taken + 25s;
    while (number("remote_edges", "", "", "changes") < 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the waiting claim was never applied";
        std::this_thread::sleep_for(200ms);
    }
    // The supernode's clock counts whole seconds: 10 of them are 9 s at least.
    EXPECT_GE(std::chrono::steady_clock::now() - taken, 9s) << "moved within the hold-down";
    EXPECT_EQ(number("remote_edges", "", "", "pending"), 0u);
    ASSERT_TRUE(local.send_packet(moving, {'b'}));
    EXPECT_TRUE(receive_sealed(members[1].sock, keys, sn->port, MSG_TYPE_PACKET, 4s).has_value());
    EXPECT_FALSE(receive_sealed(members[0].sock, keys, sn->port, MSG_TYPE_PACKET, 300ms).has_value());

    // The first member again, at once: a claim that waits, no change.
    forward_registration(members[0], moving);
    for (int i = 0; i < 100 && number("remote_edges", "", "", "pending") < 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(number("remote_edges", "", "", "pending"), 1u);
    EXPECT_EQ(number("remote_edges", "", "", "changes"), 1u);
}
