// PACKET and REGISTER relaying between three edges of one community through
// the running binary: who receives what, and what the supernode changes on
// the way (flags, socket field, hop count) and what it must not (payload).
#include <gtest/gtest.h>

#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

// Index i gets seed + 7i + (i >> 8), cut to 8 bits. Since 7 is odd, 256 neighbouring bytes all
// differ, and the last term shifts each further block by one. With seed 1 the bytes start 1, 8,
// 15, and byte 256 is 1 + 1792 + 1 = 1794, which becomes 2 and not 1 again. Bytes that are moved,
// or blocks that are swapped, therefore show up in a comparison.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Length of a relayed PACKET: header, both MACs, the IPv4 socket field the
// supernode adds, the two descriptor bytes, the payload.
std::size_t relayed_packet_size(std::size_t payload) {
    // The fixed part is 46 bytes, so a payload of 5 gives 51 and one of 1400 gives 1446. The 8
    // bytes of socket count even when the sender put no socket in its message.
    return 24 + 6 + 6 + 8 + 2 + payload;
}

class Relay : public ::testing::Test {
protected:
    // Must stay declared before the edges: members are initialised in declaration order, and the
    // edges read sn.port.
    test_supernode sn;
    test_edge a{sn.port, "relay", make_mac(0x02, 0, 0, 0, 0, 0x0A)};
    test_edge b{sn.port, "relay", make_mac(0x02, 0, 0, 0, 0, 0x0B)};
    test_edge c{sn.port, "relay", make_mac(0x02, 0, 0, 0, 0, 0x0C)};
    // Numbers the probe texts, so that a late copy of an earlier probe can't pass for the current
    // one.
    int probes = 0;

    void SetUp() override {
        ASSERT_TRUE(sn.start()) << sn.log();
        uint8_t host = 0;
        for (test_edge* e : {&a, &b, &c}) {
            // Addresses of their own, so that each edge keeps its own record.
            auto r = e->register_super({.tap_addr = ipv4(10, 0, 0, ++host), .tap_prefix = 24});
            ASSERT_TRUE(r.has_value()) << sn.log();
            ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        }
    }
    void TearDown() override { show_output_on_failure(sn.proc); }

    // `to` has received nothing since its last message: a probe sent to it
    // now is the next thing it gets.
    void expect_nothing_more(test_edge& from, test_edge& to, const std::string& what) {
        std::string text = "probe-" + std::to_string(++probes);
        // This takes the place of waiting for a time-out: a stray message queued earlier is
        // received instead of the probe, and its type or text then gives it away. It holds only if
        // the supernode has already dealt with the message under test, so callers first wait for
        // its log line.
        auto m = probe(from, to, text);
        // An ASSERT here leaves just this helper; the calling test goes on with its next check.
        ASSERT_TRUE(m.has_value()) << what << ": probe lost";
        EXPECT_EQ(m->hdr.msg_type, MSG_TYPE_PACKET) << what;
        EXPECT_EQ(payload_text(*m), text) << what << ": something arrived before the probe";
    }

    // The relayed form of a message from `sender`: marked as coming from a
    // supernode with the sender's public socket, one hop less.
    void expect_relayed_header(const parsed_msg& m, uint8_t type, uint8_t sent_ttl) {
        // The subtraction is done in int and cut back to a byte. A hop count of 1 becomes 0 and is
        // still delivered; 0 would wrap to 255, so this helper is not for messages sent with no
        // hop left.
        const auto relayed_ttl = static_cast<uint8_t>(sent_ttl - 1);
        EXPECT_TRUE(header_is(m.hdr, type, FLAG_FROM_SUPERNODE | FLAG_SOCKET, relayed_ttl, "relay"));
        // The datagram has to come from the supernode's own port, which rules out direct delivery
        // between edges.
        EXPECT_EQ(m.from_port, sn.port);
    }
    void expect_sock_of(const wire_sock& s, const test_edge& e) {
        EXPECT_EQ(s.family, SOCK_FAMILY_IPV4);
        EXPECT_EQ(s.port, e.port());
        EXPECT_EQ(s.addr, e.public_sock().addr);
    }
    std::string log_target(const test_edge& e) {
        return "to [" + sock_text(e.public_sock()) + "] " + mac_text(e.mac);
    }
};

}  // namespace

TEST_F(Relay, UnicastPacketReachesOnlyItsDestinationUnchanged) {
    // Both the port and, on the next line, the address differ from the edge's real socket, so a
    // claimed value that got through would fail expect_sock_of.
    wire_sock claimed = loopback_sock(999);
    claimed.addr = {10, 1, 2, 3};
    struct unicast_case {
        const char* what;
        std::size_t payload;
        packet_opts opts;
    } cases[] = {
        {"short", 5, {}},
        {"long", 1400, {.ttl = 7, .descriptor1 = 0x12, .descriptor2 = 0x34}},
        // The socket the edge claims is replaced by where it really is.
        {"claimed socket", 64, {.flags = FLAG_SOCKET, .sock = claimed, .ttl = 3}},
        {"last hop", 10, {.ttl = 1}},
    };
    uint8_t seed = 0;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        std::vector<uint8_t> payload = pattern(cs.payload, ++seed);
        const std::string line = "unicast " + std::to_string(relayed_packet_size(cs.payload)) + " " + log_target(b);
        // The log keeps growing over the cases and probes, so the check is for one line more than
        // before the send, not for a fixed total.
        std::size_t lines = sn.count(line);
        ASSERT_TRUE(a.send_packet(b.mac, payload, cs.opts));
        auto m = b.receive();
        ASSERT_TRUE(m.has_value());
        expect_relayed_header(*m, MSG_TYPE_PACKET, cs.opts.ttl);
        // Also holds for the case that sends a socket of its own: 46 + 64 = 110 bytes, because the
        // field is replaced and not added a second time.
        EXPECT_EQ(m->raw.size(), relayed_packet_size(cs.payload));
        EXPECT_EQ(m->packet.src_mac, a.mac);
        EXPECT_EQ(m->packet.dst_mac, b.mac);
        expect_sock_of(m->packet.sock, a);
        EXPECT_EQ(m->packet.descriptor1, cs.opts.descriptor1);
        EXPECT_EQ(m->packet.descriptor2, cs.opts.descriptor2);
        EXPECT_EQ(m->payload, payload);
        EXPECT_TRUE(sn.wait_for_count(line, lines + 1)) << line;

        expect_nothing_more(b, a, "sender");
        expect_nothing_more(b, c, "bystander");
        expect_nothing_more(c, b, "destination, twice");
    }

    // No hop left: not relayed.
    std::size_t expired = sn.count("WARNING: expired TTL");
    ASSERT_TRUE(a.send_packet(b.mac, {1, 2, 3}, {.ttl = 0}));
    // Waiting for the warning shows that the packet has been handled before the probe to b goes
    // out.
    EXPECT_TRUE(sn.wait_for_count("WARNING: expired TTL", expired + 1));
    expect_nothing_more(c, b, "expired");
}

TEST_F(Relay, BroadcastAndMulticastReachEveryOtherEdge) {
    struct group_case {
        const char* dst;
        bool multicast;
    } cases[] = {
        {"FF:FF:FF:FF:FF:FF", true},
        {"01:00:5E:01:02:03", true},
        {"01:00:5E:7F:FF:FF", true},
        {"33:33:00:00:00:01", true},
        // The upper half of 01:00:5E is not IPv4 multicast: a unicast MAC
        // that nobody here has.
        {"01:00:5E:80:00:01", false},
    };
    uint8_t seed = 0x40;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.dst);
        const mac_address dst = mac_from_text(cs.dst);
        std::vector<uint8_t> payload = pattern(20, ++seed);
        const std::string len = std::to_string(relayed_packet_size(payload.size()));
        const std::string rx = std::string("RX PACKET (") + (cs.multicast ? "multicast" : "unicast") + ") " +
                               mac_text(a.mac) + " -> " + mac_text(dst) + " local";
        // A line of this form would mean the packet was sent back to its sender; it is counted
        // here so that the end of the loop can show that none was added.
        const std::string to_a = "multicast " + len + " " + log_target(a);
        const std::string to_b = "multicast " + len + " " + log_target(b);
        const std::string to_c = "multicast " + len + " " + log_target(c);
        const std::string unknown = "unknown mac address, broadcasting packet to all federated supernodes";
        std::size_t n_rx = sn.count(rx), n_a = sn.count(to_a), n_b = sn.count(to_b), n_c = sn.count(to_c),
                    n_unknown = sn.count(unknown);

        ASSERT_TRUE(a.send_packet(dst, payload));
        if (cs.multicast) {
            for (test_edge* e : {&b, &c}) {
                auto m = e->receive();
                ASSERT_TRUE(m.has_value()) << mac_text(e->mac);
                // No options were passed to send_packet, so 2 is the hop count it sends by default
                // and the copies arrive with 1.
                expect_relayed_header(*m, MSG_TYPE_PACKET, 2);
                EXPECT_EQ(m->packet.src_mac, a.mac);
                // The group address stays in place; it is not rewritten to the MAC of the edge
                // that gets the copy.
                EXPECT_EQ(m->packet.dst_mac, dst);
                expect_sock_of(m->packet.sock, a);
                EXPECT_EQ(m->payload, payload);
            }
            EXPECT_TRUE(sn.wait_for_count(to_b, n_b + 1));
            EXPECT_TRUE(sn.wait_for_count(to_c, n_c + 1));
        } else {
            // No edge receives anything in this case. The log line shows that the packet was
            // handled, and the probes below show that b and c were left alone.
            EXPECT_TRUE(sn.wait_for_count(unknown, n_unknown + 1));
        }
        EXPECT_TRUE(sn.wait_for_count(rx, n_rx + 1)) << rx;

        expect_nothing_more(b, a, "sender");
        expect_nothing_more(c, b, "b, twice");
        expect_nothing_more(b, c, "c, twice");
        // A line that must not appear can't be waited for, so this is a plain count, taken after
        // the probes have passed through the supernode behind the packet.
        EXPECT_EQ(sn.count(to_a), n_a);
    }
}

TEST_F(Relay, RegisterIsRelayedToItsDestination) {
    ASSERT_TRUE(a.send_register(b.mac, {.cookie = 0x01020304,
                                        .ttl = 4,
                                        .tap_addr = ipv4(10, 0, 0, 1),
                                        .tap_prefix = 24,
                                        .desc = "edge-a"}));
    auto m = b.receive();
    ASSERT_TRUE(m.has_value());
    expect_relayed_header(*m, MSG_TYPE_REGISTER, 4);
    // Header, the fixed fields and the IPv4 socket field.
    EXPECT_EQ(m->raw.size(), 24u + 37u + 8u);
    // Four different bytes, so a cookie relayed in the wrong byte order would not compare equal.
    EXPECT_EQ(m->reg.cookie, 0x01020304u);
    EXPECT_EQ(m->reg.src_mac, a.mac);
    EXPECT_EQ(m->reg.dst_mac, b.mac);
    expect_sock_of(m->reg.sock, a);
    EXPECT_EQ(m->reg.tap_addr, ipv4(10, 0, 0, 1));
    EXPECT_EQ(m->reg.tap_prefix, 24);
    EXPECT_STREQ(m->reg.desc.data(), "edge-a");
    EXPECT_TRUE(sn.wait_for_count("Rx REGISTER " + mac_text(a.mac) + " -> " + mac_text(b.mac) + " local", 1));
    // 69 is 24 + 37 + 8, the size checked above. Fixed counts of 1 will do here, as each test has
    // a fresh fixture and so a new supernode log.
    EXPECT_TRUE(sn.wait_for_count("unicast 69 " + log_target(b), 1));

    expect_nothing_more(b, a, "sender");
    expect_nothing_more(b, c, "bystander");
    expect_nothing_more(c, b, "destination, twice");
}

TEST_F(Relay, RegisterToGroupAddressIsNotRelayed) {
    const std::string refused = "ERROR: Rx REGISTER with multicast destination";
    std::size_t n = 0;
    for (const char* dst : {"FF:FF:FF:FF:FF:FF", "01:00:5E:01:02:03", "33:33:00:00:00:01"}) {
        SCOPED_TRACE(dst);
        ASSERT_TRUE(a.send_register(mac_from_text(dst)));
        // The count starts at 0 with a new supernode and must reach 1, 2 and 3, one refusal for
        // each address, before the probes are sent.
        EXPECT_TRUE(sn.wait_for_count(refused, ++n));
        expect_nothing_more(c, b, "b");
        expect_nothing_more(b, c, "c");
        expect_nothing_more(b, a, "sender");
    }
    // The refusal has "with" after "Rx REGISTER", not a MAC, so it doesn't match this text. A
    // match would mean that a registration from a had been accepted for relaying.
    EXPECT_EQ(sn.count("Rx REGISTER " + mac_text(a.mac)), 0u);
}
