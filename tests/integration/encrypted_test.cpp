// Communities with encrypted headers against the running binary, started
// with a community list of one fixed name and one regular expression: the
// encrypted registration and its answer, replay and plain-header refusal,
// relaying under encryption, and which names the list admits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "test_edge.h"

using namespace std::chrono_literals;

namespace {

// Given to the supernode with -m, so the source MAC of its answers can be compared with a known
// value. The first octet 0x02 marks a locally administered unicast address.
const mac_address SN_MAC = make_mac(0x02, 0x5E, 0xC0, 0x00, 0x00, 0x01);

// A stamp made by the supernode a moment ago.
void expect_fresh_stamp(const parsed_msg& m) {
    // The upper 32 bits of the stamp hold the seconds. The clock is cut to 32 bits to match, and
    // both are signed so that the difference may be negative: a stamp of 1000 read at 1002 gives
    // -2, whose absolute value is within the 3 seconds allowed.
    const int64_t sec = static_cast<int64_t>(m.stamp >> 32);
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) & 0xFFFFFFFF;
    EXPECT_LE(std::llabs(sec - now), 3) << "stamp seconds " << sec << ", now " << now;
}

// Each test gets its own supernode and list file. The directory is declared before the supernode
// and is therefore destroyed after it.
class Encrypted : public ::testing::Test {
protected:
    temp_dir dir;
    test_supernode sn;
    std::string list_path;

    // The list must exist before the start that names it. Waiting for both log lines keeps a test
    // from sending until the fixed name and the pattern are loaded; a fatal failure here skips the
    // test body.
    void SetUp() override {
        list_path = dir.write("community.list", "# served here\nsecretnet\nguest-.*\n");
        ASSERT_TRUE(sn.start({"-m", mac_text(SN_MAC), "-c", list_path})) << sn.log();
        ASSERT_TRUE(sn.wait_for_count("added allowed community 'secretnet'", 1)) << "community list not loaded";
        ASSERT_TRUE(sn.wait_for_count("added regular expression for allowed communities 'guest-.*'", 1));
    }
    // GoogleTest calls this even after a fatal failure in SetUp or in the test body, so the log is
    // available for those cases too.
    void TearDown() override { show_output_on_failure(sn.proc); }

    // The supernode logs `line` and sends `e` nothing for it.
    void expect_dropped(test_edge& e, const std::string& line, std::size_t before) {
        // The caller has to take `before` ahead of sending. Counted later, it could already
        // include the new line, and the wait for one more would run out.
        EXPECT_TRUE(sn.wait_for_count(line, before + 1)) << line;
        EXPECT_TRUE(e.receive_all(300ms).empty()) << "answered although dropped: " << line;
    }
};

}  // namespace

TEST_F(Encrypted, RegistrationIsAnsweredEncryptedReplayAndPlainHeadersAreDropped) {
    test_edge e(sn.port, "secretnet", make_mac(0x02, 0, 0, 0, 7, 1));
    e.encrypt_headers();

    auto r = e.register_super({.cookie = 0x5ec0e7, .desc = "enc-one"});
    ASSERT_TRUE(r.has_value()) << "no decryptable answer; undecryptable datagrams: " << e.undecryptable;
    EXPECT_EQ(r->key_used, 1) << "the answer must be encrypted with the static keys";
    EXPECT_FALSE(r->has_trailer);
    // Equal sizes show that encrypting the header adds no bytes to the datagram.
    EXPECT_EQ(r->wire.size(), r->raw.size());
    expect_fresh_stamp(*r);
    EXPECT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    EXPECT_EQ(r->hdr.ttl, 2);
    EXPECT_EQ(r->hdr.flags, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
    EXPECT_EQ(community_of(r->hdr), "secretnet");
    EXPECT_EQ(r->raw.size(), 58u);
    const msg_register_super_ack& a = r->ack;
    EXPECT_EQ(a.cookie, 0x5ec0e7u);
    EXPECT_EQ(a.src_mac, SN_MAC);
    EXPECT_EQ(a.reg_lifetime, 15);
    EXPECT_EQ(a.sock.family, SOCK_FAMILY_IPV4);
    // The supernode reports the address it saw the registration come from, which must be the
    // edge's own socket.
    EXPECT_EQ(a.sock.port, e.port());
    EXPECT_EQ(a.sock.addr, e.public_sock().addr);
    EXPECT_EQ(a.auth, auth_token{});
    EXPECT_EQ(a.sn_count, 0);
    EXPECT_EQ(a.key_time, 0u);
    // The listed community got its sub-network when it was loaded.
    auto net = sn.assigned_subnet("secretnet");
    ASSERT_TRUE(net.has_value());
    EXPECT_EQ(a.tap_prefix, 24);
    EXPECT_EQ(a.tap_addr & 0xFFFFFF00u, *net);
    EXPECT_TRUE(sn.wait_for_count("locked community 'secretnet' to encrypted headers", 1));

    // A second registration is new; replaying it is not. (The first one
    // could still be replayed: the edge's record starts 16 seconds back.)
    auto again = e.register_super({.cookie = 2, .desc = "enc-one"});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    EXPECT_EQ(again->ack.cookie, 2u);
    EXPECT_GT(again->stamp, r->stamp);
    const std::string replay = "dropped REGISTER_SUPER due to time stamp error";
    // Counted after both accepted registrations, so the wait below needs a line caused by the
    // replay itself.
    const std::size_t replays = sn.count(replay);
    // Sends the bytes of the second registration again unchanged, old stamp included. Building a
    // new message would give it a fresh stamp and test nothing.
    ASSERT_TRUE(e.send_raw(e.last_sent));
    expect_dropped(e, replay, replays);

    struct drop_case {
        const char* what;
        test_edge edge;
        std::string line;
    };
    // The two log lines differ because a plain header can be read and names its community, while
    // an encrypted one that fits no listed community leaves no name to report.
    drop_case cases[] = {
        {"plain header", {sn.port, "secretnet", make_mac(0x02, 0, 0, 0, 7, 2)},
         "dropped a packet with unencrypted header addressed to community 'secretnet' which uses encrypted headers"},
        {"keys of an unlisted community", {sn.port, "othernet", make_mac(0x02, 0, 0, 0, 7, 3)},
         "dropped a packet with seemingly encrypted header for which no matching community which uses "
         "encrypted headers was found"},
    };
    // Only the second edge encrypts; the first stays plain on purpose, as that is what its case
    // tests.
    cases[1].edge.encrypt_headers();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = sn.count(c.line);
        ASSERT_TRUE(c.edge.send_register_super());
        expect_dropped(c.edge, c.line, before);
    }
    // The encrypted edge is still served.
    auto last = e.register_super({.cookie = 3});
    ASSERT_TRUE(last.has_value());
    // Neither the replay nor the strangers' datagrams may have cost the genuine edge its service.
    EXPECT_EQ(last->ack.cookie, 3u);
}

TEST_F(Encrypted, RelayedPacketIsReencryptedWithPayloadIntact) {
    test_edge a(sn.port, "secretnet", make_mac(0x02, 0, 0, 0, 8, 0x0A));
    test_edge b(sn.port, "secretnet", make_mac(0x02, 0, 0, 0, 8, 0x0B));
    uint8_t host = 0;
    // Both edges register before any packet is sent, so the supernode knows where to relay frames
    // addressed to b.
    for (test_edge* e : {&a, &b}) {
        e->encrypt_headers();
        auto r = e->register_super({.tap_addr = ipv4(192, 168, 8, ++host), .tap_prefix = 24});
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
    }

    for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{300}}) {
        SCOPED_TRACE("payload " + std::to_string(n));
        std::vector<uint8_t> payload(n);
        // Stepping by 13 modulo 256 makes neighbouring bytes differ and repeats only after 256
        // bytes, so shifted or lost bytes show up. Index 20 gives 261, stored as 5.
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
        ASSERT_TRUE(a.send_packet(b.mac, payload, {.ttl = 4, .descriptor1 = 0x21, .descriptor2 = 0x43}));
        auto m = b.receive();
        ASSERT_TRUE(m.has_value()) << "nothing decryptable relayed; undecryptable: " << b.undecryptable;
        EXPECT_EQ(m->key_used, 1);
        expect_fresh_stamp(*m);
        EXPECT_EQ(m->hdr.msg_type, MSG_TYPE_PACKET);
        EXPECT_EQ(m->hdr.flags, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
        // Sent with a ttl of 4, the packet arrives with 3: relaying uses up one hop.
        EXPECT_EQ(m->hdr.ttl, 3);
        EXPECT_EQ(community_of(m->hdr), "secretnet");
        EXPECT_EQ(m->packet.src_mac, a.mac);
        EXPECT_EQ(m->packet.dst_mac, b.mac);
        // The relayed packet carries the public address of a, the sender, and not that of the
        // supernode that passed it on.
        EXPECT_EQ(m->packet.sock.port, a.port());
        EXPECT_EQ(m->packet.sock.addr, a.public_sock().addr);
        EXPECT_EQ(m->packet.descriptor1, 0x21);
        EXPECT_EQ(m->packet.descriptor2, 0x43);
        EXPECT_EQ(m->payload, payload);
        // Without users only the header and the body are encrypted; the
        // payload travels as it is.
        ASSERT_EQ(m->wire.size(), m->raw.size());
        // Compares what follows the body on the wire with the payload as it was sent. For the
        // empty payload the range is empty and this holds trivially.
        EXPECT_TRUE(std::equal(m->wire.begin() + static_cast<std::ptrdiff_t>(m->body_end), m->wire.end(),
                               payload.begin()));
        // The header on the wire must differ from the decrypted one; otherwise the checks above
        // would also pass for a datagram sent in plain.
        EXPECT_FALSE(std::equal(m->wire.begin(), m->wire.begin() + COMMON_HEADER_SIZE, m->raw.begin()));
    }
}

TEST_F(Encrypted, UnlistedNamesMustMatchAPatternInFull) {
    // The refused names each come close: "guest" lacks the hyphen, "xguest-1" matches only from
    // its second character, and "secretnet2" merely begins with the fixed name. "guest-" is
    // admitted because .* also matches nothing.
    struct name_case {
        const char* name;
        bool admitted;
    } cases[] = {
        {"guest", false},
        {"xguest-1", false},
        {"secretnet2", false},
        {"guest-1", true},
        {"guest-", true},
    };
    // Gives each case its own MAC, ending in 1 to 5, so no edge looks like an earlier one that
    // changed community.
    uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created on demand, so with plain headers.
        test_edge e(sn.port, c.name, make_mac(0x02, 0, 0, 0, 9, ++n));
        const std::string discarded = std::string("discarded registration with unallowed community '") + c.name + "'";
        if (!c.admitted) {
            ASSERT_TRUE(e.send_register_super());
            // Zero is right as the earlier count because each name is tried once and the log line
            // quotes it in full; the closing quote keeps 'guest' apart from 'guest-1'.
            expect_dropped(e, discarded, 0);
            continue;
        }
        auto r = e.register_super();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.msg_type, MSG_TYPE_REGISTER_SUPER_ACK);
        // Key 0 means the answer came with a plain header, in contrast to the 1 expected for the
        // listed community.
        EXPECT_EQ(r->key_used, 0);
        EXPECT_EQ(community_of(r->hdr), c.name);
        EXPECT_TRUE(sn.wait_for_count(std::string("new community: ") + c.name, 1));
        EXPECT_EQ(sn.count(discarded), 0u);
    }
}
