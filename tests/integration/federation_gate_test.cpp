// The gate of the federation's supernode list, on the real binary: knowing
// the federation's name lets a stranger register as a supernode, but never
// lets it make the supernode list itself (the self-injection that once grew
// the list to 1,592 records, forwarded every registration that often and
// knocked the supernode's own edges off), nor anything that is not a unicast
// IPv4 destination, nor more than --max-supernodes.
//
// These tests feed the supernode hostile lists, so they run in a network of
// their own: nothing it could be tricked into sending leaves the machine.
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <set>

#include "federation_support.h"
#include "private_network.h"
#include "test_edge.h"
#include "tsan_test.h"

using namespace std::chrono_literals;

namespace {

const std::string FED = "gate-fed";
const mac_address SN_MAC = make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x01);
const mac_address INTRUDER_MAC = make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x66);
constexpr std::chrono::seconds REFRESH_LIMIT{15};

// An sn_entry for any IPv4 address.
std::vector<uint8_t> sn_entry(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port, const mac_address& mac,
                              uint8_t family = SOCK_FAMILY_IPV4) {
    std::vector<uint8_t> e = loopback_sn_entry(port, mac);
    e[0] = family;
    e[4] = a;
    e[5] = b;
    e[6] = c;
    e[7] = d;
    return e;
}

std::string loopback_text(uint16_t port) {
    return sock_text(loopback_sock(port));
}

bool send_sealed(udp_client& sock, uint16_t port, const federation_keys& keys, std::vector<uint8_t> plain) {
    const std::vector<uint8_t> wire = seal(keys, std::move(plain));
    return sock.send_to(port, wire.data(), wire.size());
}

std::vector<uint8_t> ack_from(const mac_address& src, uint32_t cookie, const wire_sock& seen_as,
                              const std::vector<std::vector<uint8_t>>& entries, const federation_keys& keys) {
    msg_register_super_ack ack{};
    ack.cookie = cookie;
    ack.src_mac = src;
    ack.reg_lifetime = 15;
    ack.sock = seen_as;
    std::vector<uint8_t> list;
    for (const auto& e : entries) list.insert(list.end(), e.begin(), e.end());
    return build_register_super_ack(keys.name, FLAG_FROM_SUPERNODE | FLAG_SOCKET, ack, list);
}

class FederationGate : public ::testing::Test {
protected:
    // Made only once the test is in its own network: sockets opened before
    // would stay in the machine's.
    std::unique_ptr<test_supernode> sn;
    std::unique_ptr<udp_client> mgmt;

    void start(const std::vector<std::string>& extra) {
        sn = std::make_unique<test_supernode>();
        mgmt = std::make_unique<udp_client>();
        std::vector<std::string> args = {"-F", FED, "-m", mac_text(SN_MAC)};
        // "<self>" stands for the supernode's own port.
        for (std::string a : extra) {
            if (auto at = a.find("<self>"); at != std::string::npos) a.replace(at, 6, std::to_string(sn->port));
            args.push_back(a);
        }
        ASSERT_TRUE(sn->start(args)) << sn->log();
    }

    // The rows of the management port's edges list for one community.
    std::vector<mgmt_row> rows_of(const std::string& community) {
        sn->log();  // keep the log pipe drained
        std::vector<mgmt_row> out;
        auto rows = mgmt_read(*mgmt, sn->mgmt_port, "edges");
        EXPECT_TRUE(rows.has_value()) << "the management port did not answer";
        if (rows)
            for (auto& r : *rows)
                if (row_value(r, "community") == community) out.push_back(r);
        return out;
    }
    // The federation's list as "MAC address" texts.
    std::set<std::string> federation_list() {
        std::set<std::string> out;
        for (const auto& r : rows_of("-/-")) out.insert(row_value(r, "macaddr") + " " + row_value(r, "sockaddr"));
        return out;
    }
    uint64_t drops(const std::string& reason) {
        auto rows = mgmt_read(*mgmt, sn->mgmt_port, "drops");
        EXPECT_TRUE(rows.has_value());
        if (rows)
            for (auto& r : *rows)
                if (row_value(r, "reason") == reason) return std::stoull(row_value(r, "count"));
        return 0;
    }

    void TearDown() override {
        if (!sn) return;
        sn->proc.signal(SIGTERM);
        auto status = sn->proc.wait_exit(5s);
        EXPECT_TRUE(status.has_value()) << "still runs 5 s after SIGTERM";
        if (HasFailure()) std::cout << "---- supernode log ----\n" << sn->log() << "---- end of log ----\n";
    }
};

}  // namespace

// The self-injection as it was done: a stranger registers in the federation
// (as it may) and answers with a cookie-0 ACK that lists the supernode's own
// address, another loopback address of it and a phantom. None of it is
// taken, and the honest edges stay registered and reachable.
TSAN_TEST_F(FederationGate, CookieZeroAckCannotMakeTheSupernodeListItself) {
    QEV_REQUIRE_PRIVATE_NETWORK();
    start({});
    if (HasFatalFailure()) return;
    const federation_keys keys = make_federation_keys(FED);
    const std::string room = "gate-room";
    test_edge e1(sn->port, room, make_mac(0x02, 0, 0, 0, 0x6a, 0x01));
    test_edge e2(sn->port, room, make_mac(0x02, 0, 0, 0, 0x6a, 0x02));
    auto r1 = e1.register_super({.tap_addr = ipv4(10, 6, 0, 1), .tap_prefix = 24});
    ASSERT_TRUE(r1 && r1->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK);

    // The stranger joins: an encrypted REGISTER_SUPER to the federation with
    // the supernode flag. Its record's cookie is 0: nothing was sent to it.
    udp_client intruder;
    udp_client phantom;
    msg_register_super reg{};
    reg.cookie = 0x4242;
    reg.edge_mac = INTRUDER_MAC;
    reg.auth = make_token(AUTH_FIXED_TOKEN, "intruder");
    ASSERT_TRUE(send_sealed(intruder, sn->port, keys, build_register_super(keys.name, FLAG_FROM_SUPERNODE, reg)));
    ASSERT_TRUE(receive_sealed(intruder, keys, sn->port, MSG_TYPE_REGISTER_SUPER_ACK, 4s)) << "no ACK";

    // Then the cookie-0 ACK with the supernode itself in its list.
    const std::vector<std::vector<uint8_t>> injected = {
        loopback_sn_entry(sn->port, make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x10)),
        sn_entry(127, 0, 0, 2, sn->port, make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x11)),
        loopback_sn_entry(phantom.port(), make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x12)),
    };
    ASSERT_TRUE(send_sealed(intruder, sn->port, keys,
                            ack_from(INTRUDER_MAC, 0, loopback_sock(sn->port), injected, keys)));
    EXPECT_TRUE(sn->wait_for_count("Rx REGISTER_SUPER_ACK with wrong or old cookie", 1));

    // The list holds the stranger, who registered, and nothing it listed.
    const std::set<std::string> only_intruder = {mac_text(INTRUDER_MAC) + " " + loopback_text(intruder.port())};
    EXPECT_EQ(federation_list(), only_intruder);

    // A new registration is passed on to nobody: not to the stranger, which
    // has not answered the supernode's cookie, not to the supernode itself
    // (which would take it for a move of e2 to another supernode and drop
    // e2), nor to the phantom.
    auto r2 = e2.register_super({.tap_addr = ipv4(10, 6, 0, 2), .tap_prefix = 24});
    ASSERT_TRUE(r2 && r2->hdr.msg_type == MSG_TYPE_REGISTER_SUPER_ACK);
    while (auto m = receive_sealed(intruder, keys, sn->port, MSG_TYPE_REGISTER_SUPER, 300ms))
        EXPECT_EQ(m->reg_super.edge_mac, SN_MAC) << "the stranger got a registration passed on";
    auto p = probe(e1, e2, "e2 is still here");
    EXPECT_TRUE(p && payload_text(*p) == "e2 is still here") << "e2 was knocked off";
    p = probe(e2, e1, "e1 is still here");
    EXPECT_TRUE(p && payload_text(*p) == "e1 is still here") << "e1 was knocked off";
    std::set<std::string> macs;
    for (const auto& r : rows_of(room)) macs.insert(row_value(r, "macaddr"));
    EXPECT_EQ(macs, (std::set<std::string>{mac_text(e1.mac), mac_text(e2.mac)}));
    const std::string own_forward = "Rx REGISTER_SUPER for " + mac_text(e2.mac) + " [" + loopback_text(sn->port) + "]";
    EXPECT_EQ(sn->count(own_forward), 0u) << "the supernode got its own forward";
    EXPECT_FALSE(phantom.receive(300ms).has_value()) << "the phantom was sent something";
    EXPECT_EQ(federation_list(), only_intruder);
}

// A supernode the test plays, named with -l, answers with the right cookie:
// its list is taken, through the gate. The supernode named itself with -l
// too (as a configuration shared by a whole federation does); bound to
// 127.0.0.1, it is told it is seen as 127.0.0.2. Neither address, nor its
// MAC elsewhere, nor an address that is no unicast IPv4 destination make a
// record; it never registers with itself. The supernodes listed wait for
// their answer beside --max-supernodes, and are registered with at once;
// of those that answer, the one beyond --max-supernodes is refused.
TSAN_TEST_F(FederationGate, AcceptedListPassesTheGate) {
    QEV_REQUIRE_PRIVATE_NETWORK();
    udp_client s;  // the scripted federated supernode
    std::deque<udp_client> phantoms(4);
    const mac_address s_mac = make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x20);
    start({"-p", "127.0.0.1", "--max-supernodes", "4", "-l", "127.0.0.1:<self>", "-l",
           "127.0.0.1:" + std::to_string(s.port())});
    if (HasFatalFailure()) return;
    const federation_keys keys = make_federation_keys(FED);
    const std::string self = loopback_text(sn->port);
    EXPECT_EQ(sn->count("dropped supernode " + self +
                        " [00:00:00:00:00:00] given with -l: it is this supernode's own address"),
              1u);

    // A management request wakes the main loop, whose first pass registers
    // with every supernode named.
    EXPECT_EQ(federation_list(), (std::set<std::string>{" " + loopback_text(s.port())}));
    auto reg = receive_sealed(s, keys, sn->port, MSG_TYPE_REGISTER_SUPER, REFRESH_LIMIT);
    ASSERT_TRUE(reg.has_value()) << "never registered with the supernode it names";
    EXPECT_NE(reg->reg_super.cookie, 0u);

    const wire_sock seen_as = [&] {
        wire_sock w = loopback_sock(sn->port);
        w.addr[3] = 2;
        return w;
    }();
    std::vector<std::vector<uint8_t>> listed = {
        loopback_sn_entry(sn->port, make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x30)),        // bound address
        sn_entry(127, 0, 0, 2, sn->port, make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x31)),   // as S sees it
        loopback_sn_entry(free_udp_port(), SN_MAC),                                 // its MAC
        sn_entry(0, 0, 0, 0, 7654, make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x32)),
        sn_entry(255, 255, 255, 255, 7654, make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x33)),
        sn_entry(224, 0, 0, 1, 7654, make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x34)),
        sn_entry(127, 0, 0, 1, 0, make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x35)),
        sn_entry(127, 0, 0, 1, 7654, make_mac(0x02, 0x5e, 0x6a, 0, 0, 0x36), SOCK_FAMILY_IPV6),
    };
    std::set<std::string> expected = {mac_text(s_mac) + " " + loopback_text(s.port())};
    std::vector<mac_address> phantom_macs;
    for (uint8_t i = 0; i < phantoms.size(); ++i) {
        phantom_macs.push_back(make_mac(0x02, 0x5e, 0x6a, 0, 1, i));
        listed.push_back(loopback_sn_entry(phantoms[i].port(), phantom_macs[i]));
        expected.insert(mac_text(phantom_macs[i]) + " " + loopback_text(phantoms[i].port()));
    }
    ASSERT_TRUE(send_sealed(s, sn->port, keys, ack_from(s_mac, reg->reg_super.cookie, seen_as, listed, keys)));
    EXPECT_TRUE(sn->wait_for_count("Rx REGISTER_SUPER_ACK from MAC " + mac_text(s_mac), 1));

    EXPECT_EQ(federation_list(), expected) << "S and the four phantoms, waiting";
    EXPECT_EQ(drops("own_address"), 4u) << "-l, bound, seen as, MAC";
    EXPECT_EQ(drops("unusable_address"), 5u);
    EXPECT_EQ(drops("cap_reached"), 0u);

    // The phantoms are registered with at once; they answer in turn, and
    // the fourth is one too many. The supernode never registers with itself.
    for (uint8_t i = 0; i < phantoms.size(); ++i) {
        SCOPED_TRACE(i);
        auto to_phantom = receive_sealed(phantoms[i], keys, sn->port, MSG_TYPE_REGISTER_SUPER, 3s);
        ASSERT_TRUE(to_phantom.has_value()) << "never registered with a supernode it learnt of";
        ASSERT_TRUE(send_sealed(phantoms[i], sn->port, keys,
                                ack_from(phantom_macs[i], to_phantom->reg_super.cookie,
                                         loopback_sock(sn->port), {}, keys)));
        EXPECT_TRUE(sn->wait_for_count("Rx REGISTER_SUPER_ACK from MAC " + mac_text(phantom_macs[i]), 1));
    }
    expected.erase(mac_text(phantom_macs[3]) + " " + loopback_text(phantoms[3].port()));
    EXPECT_EQ(federation_list(), expected) << "S and the first three phantoms, the most allowed";
    EXPECT_EQ(drops("cap_reached"), 1u);
    EXPECT_EQ(sn->count("send REGISTER_SUPER to " + self), 0u);
    EXPECT_EQ(sn->count("send REGISTER_SUPER to 127.0.0.2:" + std::to_string(sn->port)), 0u);
    EXPECT_EQ(sn->count("Rx REGISTER_SUPER from self"), 0u);
}
