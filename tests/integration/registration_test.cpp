// REGISTER_SUPER against the running binary: the acknowledgement field by
// field, address assignment, refusal of a fixed-token edge that changes its
// token, and the MAC addresses that get no record or no answer at all.
#include <gtest/gtest.h>

#include <deque>
#include <iostream>

#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

// The same address as the -m text in the tests below. Its first byte 0x02 is already unicast and
// locally administered, so the supernode uses it unaltered.
const mac_address SN_MAC = make_mac(0x02, 0x11, 0x22, 0x33, 0x44, 0x55);

// The whole token buffer must be zero, not just its first token_size bytes, so leftover bytes
// behind a zero length are noticed.
bool token_is_empty(const auth_token& a) {
    return a.scheme == AUTH_NONE && a.token_size == 0 && a.token == decltype(a.token){};
}

class Registration : public ::testing::Test {
protected:
    // Tests that need several supernodes create their own and leave this one unstarted. They have
    // to print those logs themselves, since TearDown shows only this process.
    test_supernode sn;

    void start(const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(sn.start(extra)) << sn.log();
    }
    void TearDown() override { show_output_on_failure(sn.proc); }

    // An address from the community's /24, neither its network nor its
    // broadcast address.
    void expect_assigned(const parsed_msg& ack, const std::string& community) {
        // The sub-network is chosen at run time, so it is read from the supernode's log and the
        // acknowledged address is checked against it. Addresses are in host order: the last octet
        // is the low byte.
        auto net = sn.assigned_subnet(community);
        ASSERT_TRUE(net.has_value()) << "no sub-network logged for " << community;
        EXPECT_GE(*net, ipv4(10, 128, 0, 0));
        EXPECT_LE(*net, ipv4(10, 255, 255, 0));
        EXPECT_EQ(ack.ack.tap_prefix, 24);
        EXPECT_EQ(ack.ack.tap_addr & 0xFFFFFF00u, *net);
        EXPECT_NE(ack.ack.tap_addr & 0xFF, 0u);
        EXPECT_NE(ack.ack.tap_addr & 0xFF, 0xFFu);
    }
};

// What every reply of the registration handler carries in its header.
void expect_reply_header(const parsed_msg& m, uint8_t type, const std::string& community) {
    EXPECT_TRUE(header_is(m.hdr, type, FLAG_FROM_SUPERNODE | FLAG_SOCKET, 2, community));
}

}  // namespace

TEST_F(Registration, AckCarriesEveryField) {
    start({"-m", "02:11:22:33:44:55"});
    test_edge e(sn.port, "regtest", make_mac(0x02, 0, 0, 0, 0, 0x01));
    // No tap address is given, which asks for an assignment. The cookie is an arbitrary value that
    // must come back unchanged.
    auto r = e.register_super({.cookie = 0xdeadbeef, .desc = "edge-one"});
    ASSERT_TRUE(r.has_value());
    expect_reply_header(*r, MSG_TYPE_REGISTER_SUPER_ACK, "regtest");
    EXPECT_EQ(r->from_port, sn.port);
    // No optional field, empty token, empty supernode list: 24 + 34 bytes.
    EXPECT_EQ(r->raw.size(), 58u);
    const msg_register_super_ack& a = r->ack;
    EXPECT_EQ(a.cookie, 0xdeadbeefu);
    EXPECT_EQ(a.src_mac, SN_MAC);
    expect_assigned(*r, "regtest");
    EXPECT_EQ(a.reg_lifetime, 15);
    EXPECT_EQ(a.sock.family, SOCK_FAMILY_IPV4);
    // The reply tells the edge its own address and port as the supernode saw them.
    EXPECT_EQ(a.sock.port, e.port());
    EXPECT_EQ(a.sock.addr, e.public_sock().addr);
    EXPECT_TRUE(token_is_empty(a.auth));
    EXPECT_EQ(a.sn_count, 0);
    EXPECT_EQ(a.key_time, 0u);

    char addr_text[32];
    std::snprintf(addr_text, sizeof addr_text, "%u.%u.%u.%u/24", a.tap_addr >> 24, (a.tap_addr >> 16) & 0xFF,
                  (a.tap_addr >> 8) & 0xFF, a.tap_addr & 0xFF);
    const std::string who = mac_text(e.mac) + " [" + sock_text(e.public_sock()) + "]";
    // The first element is spelled as std::string because a braced list in a range-for needs
    // elements of one type. The lines are waited for, as the log may be read later than the reply
    // arrives.
    for (const std::string& line : {std::string("new community: regtest"),
                                    "assign IP " + std::string(addr_text) + " to tap adapter of edge",
                                    "Rx REGISTER_SUPER for " + who,
                                    "created edge  " + mac_text(e.mac) + " ==> " + sock_text(e.public_sock()),
                                    "Tx REGISTER_SUPER_ACK for " + who}) {
        EXPECT_TRUE(sn.wait_for_count(line, 1)) << line;
    }
}

TEST_F(Registration, OwnMacOptionIsMadeUnicastAndLocal) {
    // Bit 0 of the first byte (multicast) is cleared and bit 1 (locally administered) is set. So
    // 0x11 becomes 0x10 and then 0x12, 0xFF becomes 0xFE, and 0x00 becomes 0x02. The other five
    // bytes stay.
    struct mac_case {
        const char* option;
        mac_address expected;
    } cases[] = {
        {"11:22:33:44:55:66", make_mac(0x12, 0x22, 0x33, 0x44, 0x55, 0x66)},
        {"FF:00:00:00:00:01", make_mac(0xFE, 0, 0, 0, 0, 0x01)},
        {"00:00:00:00:00:09", make_mac(0x02, 0, 0, 0, 0, 0x09)},
    };
    for (const auto& c : cases) {
        // The option is given on the command line, so each case needs a process of its own.
        test_supernode s;
        ASSERT_TRUE(s.start({"-m", c.option})) << s.log();
        test_edge e(s.port, "mactest", make_mac(0x02, 0, 0, 0, 0, 0x02));
        auto r = e.register_super();
        ASSERT_TRUE(r.has_value()) << c.option << "\n" << s.log();
        EXPECT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        EXPECT_EQ(mac_text(r->ack.src_mac), mac_text(c.expected)) << c.option;
    }
}

TEST_F(Registration, AddressIsAssignedOnlyWhenAskedFor) {
    start();
    struct tap_case {
        uint32_t tap_addr;
        uint8_t tap_prefix;
        bool assigned;
    } cases[] = {
        {0, 0, true},
        {ipv4(192, 168, 1, 5), 24, false},
        {ipv4(169, 254, 3, 4), 16, true},
        {ipv4(169, 254, 255, 1), 24, true},
        {ipv4(169, 255, 0, 1), 16, false},
        {0xFFFFFFFFu, 24, true},
        {ipv4(192, 168, 1, 6), 0, true},
        {ipv4(10, 128, 5, 9), 24, false},
    };
    uint8_t n = 0;
    for (const auto& c : cases) {
        // Distinct MACs and distinct addresses, so that no registration takes
        // over the record of an earlier one.
        test_edge e(sn.port, "taptest", make_mac(0x02, 0, 0, 0, 1, ++n));
        auto r = e.register_super({.tap_addr = c.tap_addr, .tap_prefix = c.tap_prefix, .desc = "tap"});
        // The conversion is needed because a uint8_t would be streamed as a character.
        ASSERT_TRUE(r.has_value()) << "case " << int(n);
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK) << "case " << int(n);
        SCOPED_TRACE("case " + std::to_string(n));
        if (c.assigned) {
            expect_assigned(*r, "taptest");
        } else {
            EXPECT_EQ(r->ack.tap_addr, 0u);
            EXPECT_EQ(r->ack.tap_prefix, 0);
        }
    }
}

// A fixed-token edge must present the same token, as a whole record, in every
// later registration of its MAC; -M switches that check off.
TEST_F(Registration, FixedTokenMustNotChangeUnlessSpoofingCheckIsOff) {
    const auth_token stored = make_token(AUTH_FIXED_TOKEN, "secret-1");
    // "secret-" is a prefix of the stored token, so comparing only the bytes presented would
    // wrongly accept it. The last case drops the token altogether, scheme included.
    struct token_case {
        const char* what;
        auth_token presented;
        bool accepted_with_check;
    } cases[] = {
        {"same token", stored, true},
        {"other bytes", make_token(AUTH_FIXED_TOKEN, "secret-2"), false},
        {"shorter token", make_token(AUTH_FIXED_TOKEN, "secret-"), false},
        {"no token", auth_token{}, false},
    };
    for (bool check_off : {false, true}) {
        test_supernode s;
        ASSERT_TRUE(check_off ? s.start({"-M"}) : s.start()) << s.log();
        // Restarting the count is fine: the second round has a new supernode without records, so
        // the same MACs and addresses can be used again.
        uint8_t n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (check_off ? " with -M" : ""));
            ++n;
            test_edge e(s.port, "tokentest", make_mac(0x02, 0, 0, 0, 2, n));
            // A fixed address of its own: a record is found by MAC only.
            const uint32_t tap = ipv4(192, 168, 7, n);
            // The three registrations use cookies from 100, 200 and 300 upwards, so a late reply
            // to one cannot pass for the answer to another.
            auto first = e.register_super({.cookie = 100u + n, .tap_addr = tap, .tap_prefix = 24, .auth = stored});
            ASSERT_TRUE(first.has_value()) << s.log();
            ASSERT_EQ(first->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
            // The acknowledgement does not echo the token, even though one was presented.
            EXPECT_TRUE(token_is_empty(first->ack.auth));

            auto again = e.register_super({.cookie = 200u + n, .tap_addr = tap, .tap_prefix = 24, .auth = c.presented});
            ASSERT_TRUE(again.has_value()) << s.log();
            if (check_off || c.accepted_with_check) {
                expect_reply_header(*again, MSG_TYPE_REGISTER_SUPER_ACK, "tokentest");
                EXPECT_EQ(again->ack.cookie, 200u + n);
                EXPECT_TRUE(token_is_empty(again->ack.auth));
                continue;
            }
            expect_reply_header(*again, MSG_TYPE_REGISTER_SUPER_NAK, "tokentest");
            // The NAK has the same 24-byte header as the ACK, followed by 14 bytes.
            EXPECT_EQ(again->raw.size(), 38u);
            EXPECT_EQ(again->nak.cookie, 200u + n);
            EXPECT_EQ(again->nak.edge_mac, e.mac);
            EXPECT_TRUE(token_is_empty(again->nak.auth));
            EXPECT_TRUE(s.wait_for_count("Tx REGISTER_SUPER_NAK for " + mac_text(e.mac), 1));
            // A refused registration leaves the record as it was: the first
            // token still works.
            auto after = e.register_super({.cookie = 300u + n, .tap_addr = tap, .tap_prefix = 24, .auth = stored});
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(after->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        }
        // Three of the four cases present a different token. The repeated registrations with the
        // stored token must not add to the count.
        EXPECT_EQ(s.count("authentication failed"), check_off ? 0u : 3u);
        // HasFailure covers the whole test so far, so a failure in the first round also prints the
        // log of the second.
        if (HasFailure()) std::cout << s.log();
    }
}

// The all-zero MAC is acknowledged but never recorded, so nothing addressed
// to it is delivered.
TEST_F(Registration, ZeroMacIsAcknowledgedWithoutRecord) {
    start();
    test_edge other(sn.port, "zerotest", make_mac(0x02, 0, 0, 0, 3, 1));
    test_edge zero(sn.port, "zerotest", mac_address{});
    // The other edge has an address of its own; otherwise the zero MAC's
    // registration (tap_addr 0) would take over its record.
    auto r1 = other.register_super({.tap_addr = ipv4(192, 168, 9, 1), .tap_prefix = 24});
    ASSERT_TRUE(r1.has_value());
    ASSERT_EQ(r1->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);

    auto r = zero.register_super({.cookie = 77});
    ASSERT_TRUE(r.has_value());
    expect_reply_header(*r, MSG_TYPE_REGISTER_SUPER_ACK, "zerotest");
    EXPECT_EQ(r->ack.cookie, 77u);
    EXPECT_EQ(r->ack.sock.port, zero.port());
    EXPECT_EQ(sn.count("created edge  00:00:00:00:00:00"), 0u);

    const std::string unknown = "unknown mac address, broadcasting packet to all federated supernodes";
    // The line may already be in the log, so the test waits for one more than before. That also
    // shows the packet was handled before silence is checked.
    std::size_t before = sn.count(unknown);
    ASSERT_TRUE(other.send_packet(mac_address{}, {1, 2, 3}));
    ASSERT_TRUE(sn.wait_for_count(unknown, before + 1));
    EXPECT_TRUE(zero.receive_all(300ms).empty());
    // A forwarded packet would be logged with the target socket after "to". The registration lines
    // show the socket after a MAC instead and do not match.
    EXPECT_EQ(sn.count("to [" + sock_text(zero.public_sock()) + "]"), 0u);
}

TEST_F(Registration, OwnMacIsIgnored) {
    start({"-m", "02:11:22:33:44:55"});
    test_edge e(sn.port, "selftest", make_mac(0x02, 0, 0, 0, 4, 1));
    // Only sends, because no reply is expected. Waiting for the log line first makes the following
    // silence meaningful: the message has been processed by then.
    ASSERT_TRUE(e.send_register_super({.edge_mac = SN_MAC}));
    ASSERT_TRUE(sn.wait_for_count("Rx REGISTER_SUPER from self, ignoring", 1));
    EXPECT_TRUE(e.receive_all(300ms).empty());
    EXPECT_EQ(sn.count("created edge  "), 0u);
}

// Edges that ask for an address (0.0.0.0/0 or a link-local one) each keep a
// record of their own, even though their records all hold the address they
// registered with.
TEST_F(Registration, EdgesThatAskForAnAddressKeepTheirRecords) {
    start();
    // The sender has a fixed address that no other edge uses, so its record stays intact while the
    // others register.
    test_edge sender(sn.port, "asktest", make_mac(0x02, 0, 0, 0, 5, 0xFF));
    auto rs = sender.register_super({.tap_addr = ipv4(192, 168, 5, 1), .tap_prefix = 24});
    ASSERT_TRUE(rs.has_value());

    // The last two cases both send address 0. If records were matched by that value, the second
    // edge would take over the record of the first.
    struct ask_case {
        uint8_t mac_last;
        uint32_t tap_addr;
        uint8_t tap_prefix;
    } cases[] = {
        {0x01, ipv4(169, 254, 1, 1), 16},
        {0x02, ipv4(169, 254, 1, 2), 16},
        {0x11, 0, 0},
        {0x12, 0, 0},
    };
    std::deque<test_edge> edges;
    for (const auto& c : cases) {
        // The reference stays valid while the deque grows, and the edges must live on with their
        // sockets for the probes below.
        test_edge& e = edges.emplace_back(sn.port, "asktest", make_mac(0x02, 0, 0, 0, 5, c.mac_last));
        auto r = e.register_super({.tap_addr = c.tap_addr, .tap_prefix = c.tap_prefix});
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        expect_assigned(*r, "asktest");
        EXPECT_TRUE(sn.wait_for_count("created edge  " + mac_text(e.mac) + " ==> " + sock_text(e.public_sock()), 1));
    }
    // Probing starts only after all registrations, since a takeover would show as an earlier edge
    // that no longer receives. The MAC in the payload ties each packet to its target.
    for (test_edge& e : edges) {
        auto got = probe(sender, e, "to-" + mac_text(e.mac));
        ASSERT_TRUE(got.has_value()) << mac_text(e.mac);
        EXPECT_EQ(payload_text(*got), "to-" + mac_text(e.mac));
    }
}

// An unknown MAC that registers with the address of an existing record takes
// that record over: it moves to the new MAC and the new socket.
TEST_F(Registration, RecordIsFoundByItsAddress) {
    start();
    test_edge sender(sn.port, "movetest", make_mac(0x02, 0, 0, 0, 6, 0xFF));
    test_edge before(sn.port, "movetest", make_mac(0x02, 0, 0, 0, 6, 1));
    test_edge after(sn.port, "movetest", make_mac(0x02, 0, 0, 0, 6, 2));
    ASSERT_TRUE(sender.register_super({.tap_addr = ipv4(192, 168, 6, 1), .tap_prefix = 24}).has_value());
    const uint32_t tap = ipv4(192, 168, 6, 7);
    for (test_edge* e : {&before, &after}) {
        auto r = e->register_super({.tap_addr = tap, .tap_prefix = 24});
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    }
    EXPECT_TRUE(sn.wait_for_count("updated edge  " + mac_text(after.mac) + " ==> " + sock_text(after.public_sock()), 1));
    // Together with the "updated" line this shows that the existing record was changed and no
    // second one was added.
    EXPECT_EQ(sn.count("created edge  " + mac_text(after.mac)), 0u);

    auto got = probe(sender, after, "to-after");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(payload_text(*got), "to-after");

    const std::string unknown = "unknown mac address, broadcasting packet to all federated supernodes";
    std::size_t n = sn.count(unknown);
    // The old MAC no longer has a record, so a packet to it must take the unknown-address path,
    // and nothing may reach the old socket.
    ASSERT_TRUE(sender.send_packet(before.mac, {9, 9}));
    ASSERT_TRUE(sn.wait_for_count(unknown, n + 1));
    EXPECT_TRUE(before.receive_all(300ms).empty());
}
