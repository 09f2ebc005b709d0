// The federation's supernode list, re-registration with quiet supernodes and
// the request to the edges of communities with users to register again.
#include "qev/federation.h"
#include "view_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "communities.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "qev/header_encryption.h"
#include "qev/own_addresses.h"
#include "qev/platform.h"
#include "qev/relay_view_feed.h"
#include "qev/random.h"
#include "qev/block_cipher.h"
#include "qev/wire.h"
#include "wire_values.h"

namespace {

using udp_endpoint = loopback_endpoint;

// Fixed clock value handed to the functions under test, so ages are exact differences: a last_seen
// of NOW - 21 is 21 seconds of silence, whatever the real time is.
constexpr int64_t NOW = 1700000000;

// The leading 0x02 keeps even mac(0) different from the all-zero MAC, which stands for "no MAC
// known" in these tests. In log text mac(1) reads 02:00:00:00:00:01, and several expectations
// spell it out.
mac_address mac(uint8_t last) {
    return {0x02, 0, 0, 0, 0, last};
}

// Pointers rather than copies, so comparing two results checks both the order of the table and
// that the very same records are in it.
std::vector<const peer_entry*> order_of(const peer_table& t) {
    std::vector<const peer_entry*> v;
    for (const auto& p : t) v.push_back(&p);
    return v;
}

// ---- find_or_add_supernode ----

class FindOrAddSupernode : public ::testing::Test {
protected:
    peer_table table;

    // Shortcut for tests that set up records: it allows adding and gives up the `added` flag, so
    // tests that check the flag call the function directly.
    peer_entry* add(const mac_address& m, const wire_sock& s) {
        return find_or_add_supernode(table, s, m, supernode_lookup::may_add).peer;
    }
};

TEST_F(FindOrAddSupernode, NewRecordIsPurgeableWithItsAddressAndMac) {
    time_stamp before = make_time_stamp();
    const supernode_found found =
        find_or_add_supernode(table, ipv4_sock(192, 0, 2, 1, 7654), mac(1), supernode_lookup::may_add);
    peer_entry* p = found.peer;
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(found.added);
    EXPECT_EQ(p->purgeable, 1);
    EXPECT_EQ(p->selection_criterion, std::numeric_limits<int64_t>::max() - 1);
    EXPECT_EQ(p->mac, mac(1));
    EXPECT_EQ(p->sockaddr.port, 7654);
    EXPECT_EQ(p->sockaddr.addr[3], 1);
    EXPECT_EQ(p->last_seen, 0);
    // Set back by 16 seconds, so that the supernode's first stamp is taken.
    EXPECT_LT(p->last_time_stamp.load(), before - 15 * TIME_STAMP_SECOND);
    EXPECT_GT(p->last_time_stamp.load(), before - 18 * TIME_STAMP_SECOND);
    EXPECT_EQ(table.find(mac(1).data(), 6), p);
}

TEST_F(FindOrAddSupernode, MacWinsOverAddressAndTheFirstAddressStays) {
    peer_entry* p = add(mac(1), ipv4_sock(192, 0, 2, 1, 7654));
    const supernode_found found =
        find_or_add_supernode(table, ipv4_sock(192, 0, 2, 9, 1), mac(1), supernode_lookup::may_add);
    EXPECT_EQ(found.peer, p);
    EXPECT_FALSE(found.added);
    EXPECT_EQ(p->sockaddr.addr[3], 1);
    EXPECT_EQ(table.size(), 1u);
}

TEST_F(FindOrAddSupernode, RecordWithoutMacIsFoundByAddressAndRekeyedToTheEnd) {
    peer_entry* named = add(mac_address{}, ipv4_sock(192, 0, 2, 1, 7654));  // as option -l makes it
    peer_entry* other = add(mac(2), ipv4_sock(192, 0, 2, 2, 7654));
    ASSERT_EQ(order_of(table), (std::vector<const peer_entry*>{named, other}));

    // A zero MAC finds it by address and leaves its key alone.
    const auto find_only = supernode_lookup::find_only;
    EXPECT_EQ(find_or_add_supernode(table, ipv4_sock(192, 0, 2, 1, 7654), mac_address{}, find_only).peer, named);
    EXPECT_EQ(order_of(table), (std::vector<const peer_entry*>{named, other}));
    // The record is still filed under the zero MAC, which is what lets the re-keying below be
    // seen.
    EXPECT_NE(table.find(mac_address{}.data(), 6), nullptr);

    // Its first message with a MAC re-keys it; it moves to the end.
    EXPECT_EQ(find_or_add_supernode(table, ipv4_sock(192, 0, 2, 1, 7654), mac(1), find_only).peer, named);
    // find_only forbids making a record, but the one found may still change: it takes the MAC of
    // the message. The field and the table's key have to change together, or the next lookup by
    // MAC would miss it.
    EXPECT_EQ(named->mac, mac(1));
    EXPECT_EQ(table.find(mac(1).data(), 6), named);
    EXPECT_EQ(table.find(mac_address{}.data(), 6), nullptr);
    // The pointer obtained before the re-keying still names the record; only its place in the
    // order changes, from {named, other} to {other, named}.
    EXPECT_EQ(order_of(table), (std::vector<const peer_entry*>{other, named}));
}

TEST_F(FindOrAddSupernode, AddressMustMatchInEveryByte) {
    add(mac_address{}, ipv4_sock(192, 0, 2, 1, 7654));
    // Each variant departs from the stored address in exactly one respect: port, last IPv4 byte,
    // transport, and a byte after the IPv4 part. A comparison that skipped one of them would find
    // the record.
    wire_sock variants[4] = {ipv4_sock(192, 0, 2, 1, 7655), ipv4_sock(192, 0, 2, 2, 7654),
                             ipv4_sock(192, 0, 2, 1, 7654), ipv4_sock(192, 0, 2, 1, 7654)};
    variants[2].transport = SOCK_TRANSPORT_TCP;
    variants[3].addr[15] = 1;  // beyond the IPv4 bytes, still compared
    for (const auto& v : variants) {
        // The zero MAC leaves the address as the only way to match, and find_only turns a miss
        // into a null peer instead of a new record.
        const supernode_found found =
            find_or_add_supernode(table, v, mac_address{}, supernode_lookup::find_only);
        EXPECT_EQ(found.peer, nullptr);
        EXPECT_FALSE(found.added);
    }
    EXPECT_EQ(table.size(), 1u);
}

// The federation's records by address come from the relay view's index,
// which follows every change the table's hooks and the address writers
// make; where records share an address the walk's answer (the first in
// walk order) still holds.
TEST(SupernodeAt, FollowsAddsRekeysMovesAndRemovals) {
    sn_context ctx;
    make_ready_context(ctx);
    peer_table& t = ctx.federation->edges;
    const wire_sock a = sender_sock(192, 0, 2, 1, 7000);
    const wire_sock b = sender_sock(192, 0, 2, 2, 7000);
    const wire_sock c = sender_sock(192, 0, 2, 3, 7000);
    peer_entry* first = find_or_add_supernode(t, a, mac_address{}, supernode_lookup::may_add).peer;
    peer_entry* second = find_or_add_supernode(t, b, mac(2), supernode_lookup::may_add).peer;
    EXPECT_EQ(supernode_at(t, a), first);
    EXPECT_EQ(supernode_at(t, b), second);
    EXPECT_EQ(supernode_at(t, c), nullptr);

    // Re-keyed to its MAC: still found at its address.
    EXPECT_EQ(find_or_add_supernode(t, a, mac(1), supernode_lookup::find_only).peer, first);
    EXPECT_EQ(supernode_at(t, a), first);

    // Renamed in place and told (as -l and --listen6 do), or renamed in
    // place and caught up with (the resolver's round).
    const wire_sock was = first->sockaddr;
    first->sockaddr = c;
    relay_view_peer_moved(t, *first, was);
    EXPECT_EQ(supernode_at(t, a), nullptr);
    EXPECT_EQ(supernode_at(t, c), first);
    second->sockaddr = a;
    relay_view_resync_supernodes(ctx);
    EXPECT_EQ(supernode_at(t, b), nullptr);
    EXPECT_EQ(supernode_at(t, a), second);

    // Two records of one address: the first in walk order, as a walk finds.
    peer_entry* third = find_or_add_supernode(t, b, mac(3), supernode_lookup::may_add).peer;
    third->sockaddr = a;
    relay_view_resync_supernodes(ctx);
    EXPECT_EQ(supernode_at(t, a), second);
    t.erase(second);
    EXPECT_EQ(supernode_at(t, a), third);

    t.erase(first);
    EXPECT_EQ(supernode_at(t, c), nullptr);
    EXPECT_VIEW_MATCHES(ctx);
    sn_context_term(ctx);
}

// ---- refresh_federation ----

class RefreshFederation : public ::testing::Test {
protected:
    // Its descriptor serves as the main socket and as every record's fd, so what the code sends
    // really arrives at the loopback endpoints of the tests.
    udp_endpoint sender;
    sn_context ctx;
    // Points to the community held by ctx, which owns it; ctx.federation is set to the same one.
    community_entry* fed = nullptr;

    void SetUp() override {
        ctx.main_sock = sender.fd;
        fed = &add_community(
            ctx, "*Federation",
            {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name, .is_federation = 1});
        ctx.federation = fed;
        ctx.own_mac = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
        ctx.own_auth.scheme = AUTH_FIXED_TOKEN;
        ctx.own_auth.token_size = 16;
        // The bytes run from 0xa0 to 0xaf, all different and none zero, so a token that is cut
        // short, shifted or never filled in fails the comparison in check_register_super.
        for (int i = 0; i < 16; ++i) ctx.own_auth.token[i] = static_cast<uint8_t>(0xa0 + i);
        ctx.key_time = 0x12345678;
    }

    // Writes the record straight into the table, without find_or_add_supernode, so a test can
    // choose its age and whether it may be purged. The table owns the record, and the pointer is
    // good only until a purge removes it.
    peer_entry* add_supernode(const udp_endpoint& where, uint8_t m, int64_t last_seen,
                              uint8_t purgeable = 1) {
        return fed->edges.add([&](peer_entry& e) {
            e.mac = mac(m);
            e.sockaddr = where.udp_sock();
            e.fd = sender.fd;
            e.last_seen = last_seen;
            e.purgeable = purgeable;
        });
    }

    // Decrypts a received REGISTER_SUPER with the federation's static pair
    // and checks every field but the cookie, which it returns.
    uint32_t check_register_super(std::vector<uint8_t> d) {
        time_stamp stamp = 0;
        // This has to come before any decoding, because the header is unreadable until then. It
        // works on the buffer in place, which is why the datagram is passed by value and the
        // caller's copy stays as received.
        EXPECT_EQ(packet_header_decrypt(d.data(), static_cast<uint16_t>(d.size()), fed->name(),
                                        *fed->hdr_key_static, *fed->hdr_iv_key_static, &stamp),
                  1);
        // Both decoders share this pair: each lowers rem and advances idx by what it consumed.
        // That rem ends at 0 shows the datagram carries nothing after the last field.
        std::size_t rem = d.size(), idx = 0;
        common_header hdr;
        EXPECT_EQ(decode_common(hdr, d.data(), rem, idx), 0);
        EXPECT_EQ(hdr.ttl, 2);
        EXPECT_EQ(hdr.msg_type, MSG_TYPE_REGISTER_SUPER);
        EXPECT_EQ(hdr.flags, FLAG_FROM_SUPERNODE);
        EXPECT_EQ(std::memcmp(hdr.community.data(), fed->community.data(), 20), 0);
        msg_register_super reg;
        decode_register_super(reg, hdr, d.data(), rem, idx);
        EXPECT_EQ(rem, 0u);
        EXPECT_EQ(reg.edge_mac, ctx.own_mac);
        EXPECT_EQ(reg.tap_addr, 0u);
        EXPECT_EQ(reg.tap_prefix, 0);
        EXPECT_EQ(reg.desc, (std::array<char, 16>{}));
        EXPECT_TRUE(reg.auth == ctx.own_auth);
        EXPECT_EQ(reg.key_time, ctx.key_time);
        return reg.cookie;
    }
};

TEST_F(RefreshFederation, ReRegistersOnlyWhatWasQuietForMoreThan20Seconds) {
    udp_endpoint heard20, heard21, gone, named;
    peer_entry* p20 = add_supernode(heard20, 1, NOW - 20);
    peer_entry* p21 = add_supernode(heard21, 2, NOW - 21);
    add_supernode(gone, 3, NOW - 91);                    // purged first, sent nothing
    peer_entry* pl = add_supernode(named, 4, NOW - 91, 0);  // given with -l: kept

    log_capture log(LOG_DEBUG);
    EXPECT_EQ(refresh_federation(ctx, fed, NOW, false), 0);
    EXPECT_TRUE(heard20.drain().empty());
    EXPECT_TRUE(gone.drain().empty());
    EXPECT_EQ(fed->edges.size(), 3u);

    for (auto [ep, rec] : {std::pair{&heard21, p21}, std::pair{&named, pl}}) {
        auto got = ep->drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(check_register_super(got[0]), rec->cookie);
        EXPECT_TRUE(log.contains("send REGISTER_SUPER to 127.0.0.1:" + std::to_string(ep->port)));
    }
    EXPECT_EQ(p20->cookie, 0u);
}

TEST_F(RefreshFederation, ForcedSendsToEverySupernodeWithANewCookieEachTime) {
    udp_endpoint a, b;
    peer_entry* pa = add_supernode(a, 1, NOW);
    peer_entry* pb = add_supernode(b, 2, NOW);

    uint32_t previous[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(refresh_federation(ctx, fed, NOW, true), 0);
        int i = 0;
        for (auto [ep, rec] : {std::pair{&a, pa}, std::pair{&b, pb}}) {
            auto got = ep->drain();
            ASSERT_EQ(got.size(), 1u);
            uint32_t cookie = check_register_super(got[0]);
            EXPECT_EQ(cookie, rec->cookie);
            EXPECT_NE(cookie, previous[i]);
            previous[i++] = cookie;
        }
    }
    EXPECT_NE(pa->cookie, pb->cookie);
}

// A supernode bound to 127.0.0.1 at `self`'s port takes `self` for itself:
// it never registers with it, whether the refresh is due or forced, and the
// record can answer nothing from now on. What a member reported as our
// address is no reason: a record we hold there is registered with as ever.
TEST_F(RefreshFederation, NeverRegistersWithItsOwnAddresses) {
    udp_endpoint self, reported, other;
    own_addresses_set_bound(ctx.own, INADDR_LOOPBACK, self.port);
    own_addresses_note_external(ctx.own, reported.udp_sock(), NOW);
    peer_entry* ps = add_supernode(self, 1, NOW - 30);
    peer_entry* pr = add_supernode(reported, 2, NOW - 30);
    peer_entry* po = add_supernode(other, 3, NOW - 30);
    ps->cookie = 0x1111;  // as if registered with before the address was known

    log_capture log(LOG_DEBUG);
    EXPECT_EQ(refresh_federation(ctx, fed, NOW, false), 0);
    EXPECT_TRUE(self.drain().empty());
    ASSERT_EQ(reported.drain().size(), 1u);
    ASSERT_EQ(other.drain().size(), 1u);
    EXPECT_EQ(ps->cookie, 0u) << "no ACK is taken from it";
    EXPECT_EQ(ps->last_seen, 0) << "neither listed nor relayed to, and purged next";
    EXPECT_TRUE(ps->dormant);
    for (peer_entry* p : {pr, po}) {
        EXPECT_NE(p->cookie, 0u);
        EXPECT_FALSE(p->dormant);
    }
    EXPECT_TRUE(log.contains("no longer using supernode 127.0.0.1:" + std::to_string(self.port) +
                             " [02:00:00:00:00:01] in the federation: it is this supernode's own address"))
        << log.text();
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::own_address)], 1u);

    EXPECT_EQ(refresh_federation(ctx, fed, NOW, true), 0);
    EXPECT_TRUE(self.drain().empty());
    EXPECT_EQ(reported.drain().size(), 1u);
    EXPECT_EQ(other.drain().size(), 1u);
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::own_address)], 1u)
        << "a dormant record is not counted again";
}

// Records that have not answered yet: those given with -l are registered
// with at every pass (their last_seen stays 0) and kept; the others had
// their REGISTER_SUPER when they were made, get none from the refresh, forced
// or not, and go once their life is over.
TEST_F(RefreshFederation, DormantRecordsAreRegisteredWithOnlyWhenNamedAndExpire) {
    udp_endpoint named, young, old;
    peer_entry* pn = add_supernode(named, 1, 0, 0);
    add_supernode(young, 2, NOW - SUPERNODE_DORMANT_LIFE);
    add_supernode(old, 3, NOW - SUPERNODE_DORMANT_LIFE - 1);
    for (peer_entry& p : fed->edges) p.dormant = 1;

    EXPECT_EQ(refresh_federation(ctx, fed, NOW, false), 0);
    EXPECT_EQ(fed->edges.size(), 2u) << "the old one is purged";
    EXPECT_EQ(named.drain().size(), 1u);
    EXPECT_TRUE(young.drain().empty());
    EXPECT_TRUE(old.drain().empty());
    EXPECT_EQ(refresh_federation(ctx, fed, NOW + FEDERATION_REFRESH_INTERVAL, false), 0);
    EXPECT_EQ(named.drain().size(), 1u) << "again, however recently it was sent one";
    EXPECT_EQ(fed->edges.size(), 1u);
    EXPECT_EQ(refresh_federation(ctx, fed, NOW, true), 0);
    EXPECT_EQ(named.drain().size(), 1u);
    EXPECT_TRUE(young.drain().empty());
    EXPECT_EQ(pn->last_seen, 0);
    EXPECT_TRUE(pn->dormant);
}

// The generator's state whose next output is 0: with s1 = 1 the output is
// the new s1 plus 1, so the new s1 must be all ones; undo its two xorshifts.
random_state state_before_a_zero() {
    // With y = 1 the output is the new s1 plus 1, and all ones plus 1 wraps to 0 in 64 bits.
    const uint64_t y = 1;
    // y >> 26 is 0 here, so w is all ones except the lowest bit, 0xFFFFFFFFFFFFFFFE.
    const uint64_t w = ~uint64_t{0} ^ y ^ (y >> 26);
    uint64_t z = w;  // z ^ (z >> 17) == w
    // The top 17 bits of z equal those of w from the start, and each round makes 17 more correct:
    // 17 + 4 * 17 = 85, which covers all 64.
    for (int i = 0; i < 4; ++i) z = w ^ (z >> 17);
    uint64_t x = z;  // x ^ (x << 23) == z
    // The same from the other end: the low 23 bits are right at first and each round adds 23, so
    // three rounds reach 92.
    for (int i = 0; i < 3; ++i) x = z ^ (x << 23);
    return {x, y};
}

TEST_F(RefreshFederation, CookieIsNeverZero) {
    const random_state saved = random_get_state();
    random_set_state(state_before_a_zero());
    ASSERT_EQ(random_next(), 0u) << "the crafted state";

    udp_endpoint a;
    peer_entry* pa = add_supernode(a, 1, NOW - 30);
    random_set_state(state_before_a_zero());
    EXPECT_EQ(refresh_federation(ctx, fed, NOW, true), 0);
    random_set_state(saved);
    auto got = a.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(pa->cookie, 0u);
    EXPECT_EQ(check_register_super(got[0]), pa->cookie);
}

// ---- admit_supernode: the gate of the federation's list ----

std::string text_of(const wire_sock& s) {
    // The text is written into this local buffer; returning std::string copies it out before the
    // buffer is gone.
    sock_text_buf t;
    return sock_to_text(t, &s);
}

class AdmitSupernode : public ::testing::Test {
protected:
    void SetUp() override { sn_context_init(ctx); }
    void TearDown() override {
        EXPECT_VIEW_MATCHES(ctx);
        sn_context_term(ctx);
    }

    // Defaults to an address learned from another supernode's list, the origin most tests need.
    // Tests that care about the `added` flag call admit_supernode directly.
    peer_entry* admit(const wire_sock& s, const mac_address& m,
                      supernode_origin origin = supernode_origin::ack_list, int64_t now = NOW) {
        return admit_supernode(ctx, s, m, origin, now).peer;
    }
    uint64_t drops(drop_reason r) const { return ctx.counters.drops[static_cast<std::size_t>(r)]; }
    std::size_t records() const { return ctx.federation->edges.size(); }
    // Counts occurrences in the whole captured log. This is how the tests tell "logged once" from
    // "logged each time", which log.contains cannot.
    std::size_t count(const std::string& text) const {
        const std::string all = log.text();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    // The order matters to the log checks: of the two origins that share one log line per cause,
    // registration comes first, so its wording is the one that appears.
    static constexpr supernode_origin ALL_ORIGINS[] = {
        supernode_origin::registration, supernode_origin::ack_list, supernode_origin::command_line};

    sn_context ctx;
    // Built with the fixture and so before SetUp runs, at debug level, so nothing logged during a
    // test is missed.
    log_capture log{LOG_DEBUG};
};

TEST_F(AdmitSupernode, AdmitsAndFindsAsFindOrAddDoes) {
    const supernode_found first =
        admit_supernode(ctx, sender_sock(192, 0, 2, 1, 7654), mac(1), supernode_origin::ack_list, NOW);
    ASSERT_NE(first.peer, nullptr);
    EXPECT_TRUE(first.added);
    EXPECT_EQ(first.peer->purgeable, 1);
    const supernode_found again =
        admit_supernode(ctx, sender_sock(192, 0, 2, 1, 7654), mac(1), supernode_origin::registration, NOW);
    // The origin differs from the first call and makes no difference: it describes how an address
    // was learned and is not part of the record's identity.
    EXPECT_EQ(again.peer, first.peer);
    EXPECT_FALSE(again.added);
    EXPECT_EQ(records(), 1u);
    // Neither admitting a supernode nor finding it again may count as a drop, for any reason.
    for (std::size_t r = 0; r < DROP_REASON_COUNT; ++r) EXPECT_EQ(ctx.counters.drops[r], 0u) << r;
}

TEST_F(AdmitSupernode, BoundAddressAndPortAreRefused) {
    own_addresses_set_bound(ctx.own, host_ip(192, 0, 2, 1), 7654);
    // Every origin is refused, the command line included, which gives the three drops expected
    // below.
    for (supernode_origin o : ALL_ORIGINS) EXPECT_EQ(admit(sender_sock(192, 0, 2, 1, 7654), mac(1), o), nullptr);
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(drops(drop_reason::own_address), 3u);
    EXPECT_TRUE(log.contains("refused supernode 192.0.2.1:7654 [02:00:00:00:00:01] given with -l: it is this "
                             "supernode's own address"))
        << log.text();
    EXPECT_TRUE(log.contains(
        "refused supernode 192.0.2.1:7654 [02:00:00:00:00:01] registering in the federation: it is this supernode's "
        "own address"))
        << log.text();

    // Another port or address is someone else; a specific bind makes no
    // loopback address ours.
    EXPECT_NE(admit(sender_sock(192, 0, 2, 1, 7655), mac(2)), nullptr);
    // Together with the line above, this shows that address and port must both match before an
    // address counts as our own.
    EXPECT_NE(admit(sender_sock(192, 0, 2, 2, 7654), mac(3)), nullptr);
    EXPECT_NE(admit(sender_sock(127, 0, 0, 1, 7654), mac(4)), nullptr);
    EXPECT_EQ(records(), 3u);
}

TEST_F(AdmitSupernode, WildcardBindRefusesLoopbackAndInterfaceAddresses) {
    own_addresses_set_bound(ctx.own, 0, 7654);
    own_addresses_add_interface(ctx.own, host_ip(198, 51, 100, 7));
    for (const wire_sock& s : {sender_sock(127, 0, 0, 1, 7654), sender_sock(127, 0, 0, 2, 7654), sender_sock(127, 200, 1, 9, 7654),
                               sender_sock(198, 51, 100, 7, 7654)})
        EXPECT_EQ(admit(s, mac(9)), nullptr) << text_of(s);
    EXPECT_EQ(drops(drop_reason::own_address), 4u);
    // The port still has to match under a wildcard bind: another program on this host may well be
    // a supernode.
    EXPECT_NE(admit(sender_sock(127, 0, 0, 1, 7655), mac(1)), nullptr);
    EXPECT_NE(admit(sender_sock(198, 51, 100, 8, 7654), mac(2)), nullptr);
    EXPECT_EQ(records(), 2u);
}

TEST_F(AdmitSupernode, ReportedExternalAddressAndOwnMacAreRefused) {
    own_addresses_note_external(ctx.own, sender_sock(203, 0, 113, 5, 40000), NOW);
    // The MAC is a stranger's, so the refusal rests on the address alone; the next call is the
    // reverse case.
    EXPECT_EQ(admit(sender_sock(203, 0, 113, 5, 40000), mac(1)), nullptr);
    EXPECT_EQ(admit(sender_sock(203, 0, 113, 77, 7654), ctx.own_mac), nullptr) << "our MAC is us, wherever";
    EXPECT_EQ(drops(drop_reason::own_address), 2u);
    EXPECT_NE(admit(sender_sock(203, 0, 113, 5, 40001), mac(2)), nullptr);
    EXPECT_EQ(records(), 1u);
}

TEST_F(AdmitSupernode, EntriesNamingNoUnicastIpv4DestinationAreRefused) {
    // Bytes of a valid IPv6 unicast address. It is refused because ctx.listen6 is not set here;
    // the last test in this file sets it.
    wire_sock v6 = sender_sock(0x20, 0x01, 0x0d, 0xb8, 7654);
    v6.family = SOCK_FAMILY_IPV6;
    wire_sock none = sender_sock(192, 0, 2, 9, 7654);
    none.family = SOCK_FAMILY_NONE;
    wire_sock odd_family = sender_sock(192, 0, 2, 9, 7654);
    odd_family.family = 77;
    const wire_sock unusable[] = {v6,
                                  none,
                                  odd_family,
                                  sender_sock(0, 0, 0, 0, 7654),
                                  sender_sock(255, 255, 255, 255, 7654),
                                  sender_sock(224, 0, 0, 1, 7654),
                                  sender_sock(239, 255, 255, 255, 7654),
                                  sender_sock(192, 0, 2, 9, 0)};
    uint64_t expected = 0;
    for (supernode_origin o : {supernode_origin::registration, supernode_origin::ack_list})
        for (const wire_sock& s : unusable) {
            EXPECT_EQ(admit(s, mac(1), o), nullptr) << text_of(s);
            // Checked after each call, so every refusal must count exactly once and under this
            // reason: two origins times eight addresses make 16.
            EXPECT_EQ(drops(drop_reason::unusable_address), ++expected);
        }
    EXPECT_EQ(records(), 0u);
    // Next to them, unicast destinations.
    EXPECT_NE(admit(sender_sock(223, 255, 255, 254, 7654), mac(2)), nullptr);
    EXPECT_NE(admit(sender_sock(1, 0, 0, 1, 1), mac(3)), nullptr);

    // Only a name given with -l may wait for its address, and not without
    // a port.
    EXPECT_NE(admit(none, mac_address{}, supernode_origin::command_line), nullptr);
    none.port = 0;
    EXPECT_EQ(admit(none, mac_address{}, supernode_origin::command_line), nullptr);
    // Waiting for an address is the only allowance for -l: one that is already known and is
    // multicast is refused as from anywhere else.
    EXPECT_EQ(admit(sender_sock(224, 0, 0, 1, 7654), mac_address{}, supernode_origin::command_line), nullptr);
    EXPECT_TRUE(log.contains("refused supernode 224.0.0.1:7654 [00:00:00:00:00:00] given with -l: not a unicast "
                             "IPv4 destination"))
        << log.text();
}

// --max-supernodes counts the records in use and those given with -l: a
// new -l record beyond it is refused, and so is a dormant record's answer;
// a registration or a list entry still makes a dormant record, within the
// dormant bound.
TEST_F(AdmitSupernode, ListIsCappedAtMaxSupernodesInUse) {
    ctx.limits.max_supernodes = 3;
    peer_entry* p[3];
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_NE(p[i] = admit(sender_sock(192, 0, 2, i, 7654), mac(i)), nullptr);
        EXPECT_TRUE(p[i]->dormant);
        ASSERT_TRUE(confirm_supernode(ctx, *ctx.federation, *p[i], NOW));
        EXPECT_FALSE(p[i]->dormant);
    }
    EXPECT_EQ(admit(sender_sock(192, 0, 2, 3, 7654), mac_address{}, supernode_origin::command_line), nullptr);
    EXPECT_EQ(drops(drop_reason::cap_reached), 1u);
    EXPECT_TRUE(log.contains("refused supernode 192.0.2.3:7654 [00:00:00:00:00:00] given with -l: the federation "
                             "holds the most supernodes allowed (--max-supernodes)"))
        << log.text();

    peer_entry* waiting[2];
    waiting[0] = admit(sender_sock(192, 0, 2, 3, 7654), mac(3), supernode_origin::registration);
    waiting[1] = admit(sender_sock(192, 0, 2, 4, 7654), mac(4), supernode_origin::ack_list);
    for (peer_entry* w : waiting) {
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->dormant);
    }
    EXPECT_EQ(records(), 5u);
    EXPECT_FALSE(confirm_supernode(ctx, *ctx.federation, *waiting[0], NOW));
    EXPECT_EQ(records(), 4u) << "refused when it answers";
    EXPECT_EQ(drops(drop_reason::cap_reached), 2u);
    EXPECT_TRUE(log.contains("refused supernode 192.0.2.3:7654 [02:00:00:00:00:03] answering our REGISTER_SUPER: "
                             "the federation holds the most supernodes allowed (--max-supernodes)"))
        << log.text();
    // Those in the list are still found, by MAC or by address.
    EXPECT_EQ(admit(sender_sock(198, 51, 100, 1, 1), mac(1)), p[1]);
    EXPECT_EQ(admit(sender_sock(192, 0, 2, 2, 7654), mac_address{}), p[2]);
    EXPECT_EQ(drops(drop_reason::cap_reached), 2u);
}

// Dormant records that -l did not name are at most SUPERNODE_DORMANT_MAX:
// a new one makes the one made first give way (counted, its log line held
// back like any refusal's), so that a flood of spoofed joins cannot keep an
// honest one out; records in use and -l ones never give way.
TEST_F(AdmitSupernode, DormantRecordsHaveTheirOwnBoundTheOldestGivingWay) {
    peer_entry* in_use = admit(sender_sock(198, 51, 100, 1, 7654), mac(200));
    ASSERT_TRUE(confirm_supernode(ctx, *ctx.federation, *in_use, NOW));
    peer_entry* named = admit(sender_sock(198, 51, 100, 2, 7654), mac_address{}, supernode_origin::command_line);
    named->purgeable = 0;
    for (uint8_t i = 0; i < SUPERNODE_DORMANT_MAX; ++i)
        ASSERT_NE(admit(sender_sock(192, 0, 2, i, 7654), mac(i), supernode_origin::registration, NOW + i), nullptr);
    EXPECT_EQ(records(), SUPERNODE_DORMANT_MAX + 2);
    EXPECT_EQ(drops(drop_reason::cap_reached), 0u);

    for (uint8_t i = 0; i < 3; ++i) {
        const uint8_t id = static_cast<uint8_t>(100 + i);
        ASSERT_NE(admit(sender_sock(203, 0, 113, i, 7654), mac(id), supernode_origin::ack_list, NOW + 20), nullptr);
        EXPECT_EQ(ctx.federation->edges.find(mac(i).data(), 6), nullptr) << "the oldest gave way";
    }
    EXPECT_EQ(records(), SUPERNODE_DORMANT_MAX + 2);
    EXPECT_EQ(drops(drop_reason::cap_reached), 3u);
    EXPECT_EQ(count("gave up on supernode 192.0.2.0:7654 [02:00:00:00:00:00] not answering yet: newer ones wait for "
                    "their answer, and only 16 are kept waiting"),
              1u)
        << log.text();
    EXPECT_NE(ctx.federation->edges.find(mac(200).data(), 6), nullptr);
    EXPECT_NE(ctx.federation->edges.find(mac(3).data(), 6), nullptr);
    EXPECT_EQ(admit(sender_sock(198, 51, 100, 2, 7654), mac_address{}), named);
}

TEST_F(AdmitSupernode, AnIpv4AddressIsTakenByItsEndpointOnly) {
    wire_sock odd = sender_sock(192, 0, 2, 1, 7654);
    odd.transport = SOCK_TRANSPORT_UDP;
    // An IPv4 address uses only the first four bytes; the rest is filled with junk, as a peer
    // might send it.
    for (std::size_t i = 4; i < 16; ++i) odd.addr[i] = 0xEE;
    peer_entry* p = admit(odd, mac(1));
    ASSERT_NE(p, nullptr);
    // find_or_add_supernode compares every byte, so the address has to be put into this plain form
    // before the search and before it is stored.
    EXPECT_TRUE(wire_sock_equal(p->sockaddr, sender_sock(192, 0, 2, 1, 7654))) << "kept as the intake reports senders";
    odd.addr[15] = 0x11;
    // Different junk and a different MAC, yet the address leads to the existing record. Without
    // the plain form one supernode could fill many places in the list.
    EXPECT_EQ(admit(odd, mac(2)), p) << "the same endpoint, however written";
    EXPECT_EQ(records(), 1u);
}

// What a member reports as our address keeps new list entries out, and
// nothing else: a record held there, found by its MAC or its address, and
// a registration from there stay as they would be (a member could report an
// honest supernode's address as ours).
TEST_F(AdmitSupernode, ReportedAddressKeepsOnlyNewListEntriesOut) {
    const wire_sock reported = sender_sock(203, 0, 113, 5, 40000);
    peer_entry* p = admit(reported, mac(1));
    ASSERT_NE(p, nullptr);
    own_addresses_note_external(ctx.own, reported, NOW);
    EXPECT_EQ(admit(sender_sock(192, 0, 2, 50, 7654), mac(1)), p);
    EXPECT_EQ(admit(reported, mac_address{}), p);
    const wire_sock also_reported = sender_sock(203, 0, 113, 6, 40000);
    own_addresses_note_external(ctx.own, also_reported, NOW);
    EXPECT_EQ(admit(also_reported, mac(2), supernode_origin::ack_list), nullptr);
    EXPECT_EQ(drops(drop_reason::own_address), 1u);
    EXPECT_NE(admit(also_reported, mac(2), supernode_origin::registration), nullptr);
    EXPECT_EQ(records(), 2u);
}

TEST_F(AdmitSupernode, RefusalsAreLoggedOncePerCauseNotPerDatagram) {
    own_addresses_set_bound(ctx.own, host_ip(192, 0, 2, 1), 7654);
    for (int64_t t = NOW; t < NOW + 5; ++t)
        for (int i = 0; i < 10; ++i) admit(sender_sock(192, 0, 2, 1, 7654), mac(1), supernode_origin::registration, t);
    // Five seconds with ten attempts each. Counters see every refusal, the log only the first.
    EXPECT_EQ(drops(drop_reason::own_address), 50u);
    EXPECT_EQ(count("refused supernode 192.0.2.1:7654"), 1u) << log.text();

    // A flood of distinct addresses: one line a second, telling how many
    // went unlogged.
    for (uint8_t i = 0; i < 100; ++i) admit(sender_sock(224, 0, 0, i, 7654), mac(1), supernode_origin::ack_list, NOW);
    EXPECT_EQ(count("not a unicast IPv4 destination"), 1u);
    // One second later a new line is allowed, and it reports the 99 that were held back. That
    // makes 101 drops in all.
    admit(sender_sock(224, 0, 1, 0, 7654), mac(1), supernode_origin::ack_list, NOW + 1);
    EXPECT_EQ(count("not a unicast IPv4 destination"), 2u);
    EXPECT_TRUE(log.contains("refused supernode 224.0.1.0:7654 [02:00:00:00:00:01] listed in a "
                             "REGISTER_SUPER_ACK: not a unicast IPv4 destination (99 more unusable_address "
                             "refusals not logged)"))
        << log.text();
    EXPECT_EQ(drops(drop_reason::unusable_address), 101u);

    // What the command line names is logged every time: there are only a few.
    admit(sender_sock(192, 0, 2, 1, 7654), mac_address{}, supernode_origin::command_line, NOW);
    // An exact repeat in the same second, and the address was already refused 50 times as a
    // registration; neither silences it.
    admit(sender_sock(192, 0, 2, 1, 7654), mac_address{}, supernode_origin::command_line, NOW);
    EXPECT_EQ(count("given with -l: it is this supernode's own address"), 2u);
}

// ---- records made before an address was known to be ours ----

TEST_F(AdmitSupernode, StartUpDropsListedRecordsNamingThisSupernode) {
    // -l is read before the main socket is bound: nothing is own yet.
    wire_sock unresolved = sender_sock(0, 0, 0, 0, 7000);
    // No family but port 7000: a host name whose address is not known yet, which -l may enter.
    unresolved.family = SOCK_FAMILY_NONE;
    const wire_sock listed[] = {sender_sock(127, 0, 0, 1, 7654), sender_sock(192, 0, 2, 8, 7654), unresolved,
                                sender_sock(127, 0, 0, 3, 7654)};
    for (const wire_sock& s : listed) {
        peer_entry* p = admit(s, mac_address{}, supernode_origin::command_line);
        ASSERT_NE(p, nullptr) << text_of(s);
        p->host_text = text_of(s);
        // Completes the record by hand as one given with -l: the name it was given as, and never
        // purged for silence.
        p->purgeable = 0;
    }
    // All four share the zero MAC, which does not identify anyone; being told apart by address,
    // they remain four records.
    ASSERT_EQ(records(), 4u);

    own_addresses_set_bound(ctx.own, 0, 7654);
    // The wildcard bind makes both 127.x addresses on port 7654 our own. Erasing ignores purgeable
    // = 0, which would otherwise keep these records for good.
    EXPECT_EQ(retire_refused_supernodes(ctx, *ctx.federation, NOW, retire_mode::erase), 2u);
    ASSERT_EQ(records(), 2u);
    // The survivors keep their order, so the second of the four listed now comes first.
    auto it = ctx.federation->edges.begin();
    EXPECT_EQ(it->sockaddr.addr[3], 8);
    ++it;
    EXPECT_EQ(it->sockaddr.family, SOCK_FAMILY_NONE) << "a name waiting for the resolver stays";
    EXPECT_EQ(drops(drop_reason::own_address), 2u);
    EXPECT_TRUE(log.contains("dropped supernode 127.0.0.1:7654 [00:00:00:00:00:00] given with -l: it is this "
                             "supernode's own address"))
        << log.text();
    EXPECT_TRUE(log.contains("dropped supernode 127.0.0.3:7654"));
}

// A record found to name where we are bound after it was made (a name
// given with -l that the resolver renamed so) is retired: dormant, with
// nothing to answer. A reported address retires nothing.
TEST_F(AdmitSupernode, LaterRecordsNamingThisSupernodeGoDormant) {
    peer_entry* heard = admit(sender_sock(203, 0, 113, 5, 40000), mac(1));
    peer_entry* listed = admit(sender_sock(203, 0, 113, 5, 40000), mac(2));  // the same one, by address
    peer_entry* other = admit(sender_sock(203, 0, 113, 6, 40000), mac(3));
    ASSERT_EQ(heard, listed);
    for (peer_entry* p : {heard, other}) {
        ASSERT_TRUE(confirm_supernode(ctx, *ctx.federation, *p, NOW));
        p->cookie = 0x1234;
        p->last_seen = NOW;
    }

    own_addresses_note_external(ctx.own, sender_sock(203, 0, 113, 6, 40000), NOW);
    own_addresses_set_bound(ctx.own, host_ip(203, 0, 113, 5), 40000);
    EXPECT_EQ(retire_refused_supernodes(ctx, *ctx.federation, NOW, retire_mode::dormant), 1u);
    EXPECT_EQ(records(), 2u) << "the purge takes it, telling management";
    EXPECT_TRUE(heard->dormant);
    EXPECT_EQ(heard->cookie, 0u);
    EXPECT_EQ(heard->last_seen, 0);
    EXPECT_FALSE(other->dormant);
    EXPECT_EQ(other->cookie, 0x1234u);
    EXPECT_EQ(other->last_seen, NOW);
    EXPECT_EQ(retire_refused_supernodes(ctx, *ctx.federation, NOW + 10, retire_mode::dormant), 0u);
    EXPECT_EQ(drops(drop_reason::own_address), 1u);
}

// ---- the federation among the communities, and associations ----

TEST(FederationEntry, IsListedAmongTheCommunitiesAtStartUp) {
    sn_context ctx;
    sn_context_init(ctx);
    log_capture log(LOG_INFO);
    // The federation already exists after sn_context_init; this step makes it findable by name
    // like any other community. The lookup below must return the same object, not a copy.
    add_federation_to_communities(ctx);
    ASSERT_NE(ctx.federation, nullptr);
    EXPECT_EQ(ctx.communities.find(std::string_view(ctx.federation->name())), ctx.federation);
    EXPECT_TRUE(log.contains(std::string("added federation '") + ctx.federation->name() +
                             "' to the list of communities [total: 1]"))
        << log.text();
    sn_context_term(ctx);
}

// ---- send_re_register_super ----

TEST(SendReRegisterSuper, GoesToEdgesOfCommunitiesWithUsersUnderTheDynamicKeys) {
    // One receiver per role, so each socket shows by itself whether its kind of peer was sent to.
    udp_endpoint sender, plain_edge, user_edge1, user_edge2, supernode;
    sn_context ctx;
    ctx.main_sock = sender.fd;

    auto make = [&](const char* name, bool with_users, bool federation) {
        // A dynamic pair unlike the static one, to tell which was used.
        community_entry& c = add_community(
            ctx, name,
            {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::dynamic_apart, .is_federation = federation});
        // A single user with a non-zero key is what makes this a community with users.
        if (with_users) c.users.add([](user_entry& u) { u.public_key[0] = 1; });
        return &c;
    };
    auto add_edge = [&](community_entry* c, uint8_t m, const udp_endpoint& where) {
        c->edges.add([&](peer_entry& e) {
            e.mac = mac(m);
            e.sockaddr = where.udp_sock();
            e.fd = sender.fd;
        });
    };
    // The federation gets a user too. Its supernode must be left out for being in the federation,
    // not for want of users.
    community_entry* fed = make("*Federation", true, true);
    community_entry* plain = make("plain", false, false);
    community_entry* users = make("withusers", true, false);
    add_edge(fed, 1, supernode);
    add_edge(plain, 2, plain_edge);
    add_edge(users, 3, user_edge1);
    add_edge(users, 4, user_edge2);

    log_capture log(LOG_DEBUG);
    send_re_register_super(ctx);

    EXPECT_TRUE(supernode.drain().empty());
    EXPECT_TRUE(plain_edge.drain().empty());
    for (udp_endpoint* ep : {&user_edge1, &user_edge2}) {
        auto got = ep->drain();
        ASSERT_EQ(got.size(), 1u);
        std::vector<uint8_t>& d = got[0];
        // Four leading bytes and the 20 bytes of the community name: the message is a bare header
        // without a body.
        ASSERT_EQ(d.size(), 24u);
        time_stamp stamp = 0;
        // Succeeds only with the dynamic pair; since the static one was made different, a message
        // sent under the static keys fails here.
        ASSERT_EQ(packet_header_decrypt(d.data(), 24, users->name(), *users->hdr_key_dynamic,
                                        *users->hdr_iv_key_dynamic, &stamp),
                  1);
        const uint8_t head[4] = {3, 2, 0x00, 0x2C};
        EXPECT_EQ(std::memcmp(d.data(), head, 4), 0);
        EXPECT_EQ(std::memcmp(d.data() + 4, users->community.data(), 20), 0);
        EXPECT_TRUE(log.contains("send RE_REGISTER_SUPER to 127.0.0.1:" + std::to_string(ep->port)));
    }
}

}  // namespace

namespace {
// Bytes not given stay zero, so {} yields the address ::. At most 16 may be passed, the size of
// addr.
wire_sock ipv6_sock(std::initializer_list<uint8_t> bytes, uint16_t port) {
    wire_sock s{};
    s.family = SOCK_FAMILY_IPV6;
    s.port = port;
    std::size_t i = 0;
    for (uint8_t b : bytes) s.addr[i++] = b;
    return s;
}
// 2001:db8::9. The list only refers to its bytes, but at namespace scope they live as long as the
// list does.
const std::initializer_list<uint8_t> DOC6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
}  // namespace

// With an IPv6 main socket an IPv6 entry is used when it names a unicast
// address with a port; a mapped address is the IPv4 record it maps.
TEST_F(AdmitSupernode, WithIpv6OnIpv6UnicastEntriesAreUsedAndMappedOnesAreIpv4) {
    ctx.listen6 = true;
    const wire_sock unusable[] = {ipv6_sock({}, 7654),                       // ::
                                  ipv6_sock({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7654),
                                  ipv6_sock(DOC6, 0)};
    for (const wire_sock& s : unusable) EXPECT_EQ(admit(s, mac(1), supernode_origin::ack_list), nullptr) << text_of(s);
    EXPECT_EQ(drops(drop_reason::unusable_address), std::size(unusable));
    EXPECT_TRUE(log.contains("listed in a REGISTER_SUPER_ACK: not a unicast IPv4 or IPv6 destination"))
        << log.text();

    peer_entry* v6 = admit(ipv6_sock(DOC6, 7654), mac(2), supernode_origin::ack_list);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(text_of(v6->sockaddr), "[2001:db8::9]:7654");

    peer_entry* v4 = admit(sender_sock(192, 0, 2, 9, 7654), mac(3), supernode_origin::ack_list);
    ASSERT_NE(v4, nullptr);
    const wire_sock mapped = ipv6_sock({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9}, 7654);
    EXPECT_EQ(admit(mapped, mac(3), supernode_origin::ack_list), v4) << "one supernode, one record";
    EXPECT_EQ(records(), 2u);

    // Its own IPv6 address is never a federated supernode.
    own_addresses_fill6(ctx.own, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7654);
    EXPECT_EQ(admit(ipv6_sock({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7654), mac(4),
                    supernode_origin::ack_list),
              nullptr);
    EXPECT_EQ(drops(drop_reason::own_address), 1u);
}
