// Intake of main-port datagrams: length check, plain/encrypted decision,
// community lookup and locking, common header, supernode check, hop limit.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "communities.h"
#include "view_check.h"
#include "log_capture.h"
#include "test_edge.h"
#include "qev/federation.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/own_addresses.h"
#include "qev/relay_view_feed.h"
#include "qev/sender_memory.h"
#include "qev/trial_decryption.h"
#include "qev/sn_context.h"
#include "qev/wire.h"

namespace {

class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        make_ready_context(ctx);
        sender.sin_family = AF_INET;
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sender.sin_port = htons(40000);
    }
    void TearDown() override {
        EXPECT_VIEW_MATCHES(ctx);
        sn_context_term(ctx);
    }

    community_entry* add_community(const char* name, uint8_t mode) {
        return &::add_community(ctx, name, {.header_mode = mode, .keys = header_keys::from_name});
    }

    // A plain datagram: common header and `body_len` zero bytes of body.
    std::vector<uint8_t> plain(const char* community, uint8_t type, uint8_t ttl = 2,
                               uint16_t flags = 0, std::size_t body_len = 0) {
        std::vector<uint8_t> buf(COMMON_HEADER_SIZE + body_len);
        common_header h{};
        h.ttl = ttl;
        h.msg_type = type;
        h.flags = flags;
        std::strncpy(h.community.data(), community, 19);
        std::size_t idx = 0;
        encode_common(buf.data(), idx, h);
        return buf;
    }

    int feed(std::vector<uint8_t> d) {
        return process_udp(ctx, reinterpret_cast<const sockaddr*>(&sender), sizeof sender, -1,
                           d.data(), d.size(), 1700000000);
    }

    sn_context ctx;
    sockaddr_in sender{};
};

TEST_F(IntakeTest, DropsAndUnhandledTypesAreCountedByReason) {
    add_community("plainc", HEADER_MODE_PLAIN);
    add_community("locked", HEADER_MODE_ENCRYPTED);
    using R = drop_reason;
    struct drop_case {
        std::vector<uint8_t> datagram;
        int result;
        const char* log;
        drop_reason reason;
    } cases[] = {
        {std::vector<uint8_t>(23, 3), -1, "dropped a packet too short to be valid", R::short_datagram},
        // A bare 24-byte plain header of a type nothing handles.
        {plain("plainc", 9), 0, "WARNING: unable to handle packet type 9: ignored", R::unknown_type},
        {plain("plainc", 0), 0, "WARNING: unable to handle packet type 0: ignored", R::unknown_type},
        {plain("plainc", 2, 0), 0, "WARNING: expired TTL", R::expired_ttl},
        // Type 12 or a flag from 0x0080 up make the header look encrypted,
        // and no community's keys fit.
        {plain("plainc", 12), -1, "seemingly encrypted header for which no matching community",
         R::no_matching_keys},
        {plain("plainc", 3, 2, 0x0080), -1, "seemingly encrypted header for which no matching community",
         R::no_matching_keys},
        // Only a REGISTER_SUPER of the federation may come from a supernode
        // that is not known yet.
        {plain("plainc", MSG_TYPE_PACKET, 2, FLAG_FROM_SUPERNODE), -1,
         "dropped incoming data from unknown supernode", R::unknown_supernode},
        {plain("plainc", MSG_TYPE_REGISTER_SUPER, 2, FLAG_FROM_SUPERNODE | FLAG_SOCKET), -1,
         "dropped incoming data from unknown supernode", R::unknown_supernode},
        {plain("nosuch", MSG_TYPE_REGISTER_SUPER, 2, FLAG_FROM_SUPERNODE), -1,
         "dropped incoming data from unknown supernode", R::unknown_supernode},
        // The checks of the types' rows.
        {plain("nosuch", MSG_TYPE_PACKET), -1, "PACKET with unknown community nosuch", R::unknown_community},
        {plain("plainc", MSG_TYPE_REGISTER_SUPER_ACK), -1,
         "dropped REGISTER_SUPER_ACK, should not come from an edge or regular community", R::wrong_community},
        {plain("plainc", MSG_TYPE_REGISTER_SUPER_NAK), -1,
         "dropped REGISTER_SUPER_NAK not sent by a federated supernode", R::wrong_sender},
        {plain("locked", MSG_TYPE_PACKET), -1, "dropped a packet with unencrypted header addressed to community",
         R::plain_header_refused},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.log);
        log_capture log;
        const drop_counters before = ctx.counters.drops;
        EXPECT_EQ(feed(c.datagram), c.result);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        drop_counters expected = before;
        ++expected[static_cast<std::size_t>(c.reason)];
        EXPECT_EQ(ctx.counters.drops, expected) << "only " << drop_reason_name(c.reason) << " counts";
    }
}

// A federated supernode's record vouches for datagrams from its address,
// unless that address is one of our own: anyone can send from it.
TEST_F(IntakeTest, RecordNamingOurOwnAddressVouchesForNothing) {
    add_community("plainc", HEADER_MODE_PLAIN);
    ctx.federation->edges.add([&](peer_entry& p) {
        sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(&sender), sizeof sender, p.sockaddr);
        p.mac = {0x02, 0x5E, 0, 0, 0, 1};
    });
    const auto from_sn = [&] { return plain("plainc", MSG_TYPE_QUERY_PEER, 2, FLAG_FROM_SUPERNODE, 14); };
    const auto unknown_sn = [&] { return ctx.counters.drops[static_cast<std::size_t>(drop_reason::unknown_supernode)]; };
    EXPECT_EQ(feed(from_sn()), 0);
    EXPECT_EQ(unknown_sn(), 0u);

    own_addresses_set_bound(ctx.own, INADDR_LOOPBACK, ntohs(sender.sin_port));
    view_follow_supernodes(ctx);  // as start-up does once the sockets are bound
    log_capture log;
    EXPECT_EQ(feed(from_sn()), -1);
    EXPECT_EQ(unknown_sn(), 1u);
    EXPECT_TRUE(log.contains("dropped incoming data from unknown supernode"));
}

TEST_F(IntakeTest, PlainHeaderLocksUnknownCommunityAndIsRefusedByEncryptedOne) {
    community_entry* open = add_community("open", HEADER_MODE_UNKNOWN);
    community_entry* locked = add_community("locked", HEADER_MODE_ENCRYPTED);
    ASSERT_TRUE(open->hdr_key_static);
    {
        log_capture log;
        feed(plain("open", 9));
        EXPECT_TRUE(log.contains("locked community 'open' to unencrypted headers"));
    }
    EXPECT_EQ(open->header_mode, HEADER_MODE_PLAIN);
    EXPECT_FALSE(open->hdr_key_static);
    EXPECT_FALSE(open->hdr_key_dynamic);
    {
        log_capture log;
        EXPECT_EQ(feed(plain("locked", MSG_TYPE_PACKET)), -1);
        EXPECT_TRUE(log.contains("dropped a packet with unencrypted header addressed to community "
                                 "'locked' which uses encrypted headers"));
        EXPECT_EQ(locked->header_mode, HEADER_MODE_ENCRYPTED);
    }
    // A second plain datagram does not lock again.
    log_capture log;
    feed(plain("open", 9));
    EXPECT_FALSE(log.contains("locked community"));
    EXPECT_EQ(open->decrypt_hits, 0u);
}

TEST_F(IntakeTest, PlainTestOnHeaderBytes) {
    auto ok = plain("x", MSG_TYPE_PACKET);
    EXPECT_TRUE(is_plain_header(ok.data(), ok.size()));
    EXPECT_FALSE(is_plain_header(ok.data(), 23));
    struct mutation {
        std::size_t offset;
        uint8_t value;
    } mutations[] = {{0, 4}, {23, 'x'}, {3, 12}, {2, 0x80}, {3, 0x8b}};
    for (auto m : mutations) {
        auto d = ok;
        d[m.offset] = m.value;
        EXPECT_FALSE(is_plain_header(d.data(), d.size())) << m.offset;
    }
    auto with_flags = plain("x", MSG_TYPE_PACKET, 2, FLAG_FROM_SUPERNODE | FLAG_SOCKET);
    EXPECT_TRUE(is_plain_header(with_flags.data(), with_flags.size()));
}

// ---- trial decryption ----

// A REGISTER_UNKNOWN-typed (9) message of `comm`, encrypted with its
// dynamic pair over all of it (`trailer` false) or with its static pair over
// all but a 16-byte trailer appended after the encryption.
std::vector<uint8_t> encrypted(const community_entry& comm, bool trailer, std::size_t body = 40) {
    std::vector<uint8_t> buf(COMMON_HEADER_SIZE + body + (trailer ? AUTH_TRAILER_SIZE : 0), 0x5a);
    common_header h{};
    h.ttl = 2;
    h.msg_type = 9;
    h.community = comm.community;
    std::size_t idx = 0;
    encode_common(buf.data(), idx, h);
    const auto p = static_cast<uint16_t>(buf.size() - (trailer ? AUTH_TRAILER_SIZE : 0));
    packet_header_encrypt(buf.data(), p, p, trailer ? *comm.hdr_key_static : *comm.hdr_key_dynamic,
                          trailer ? *comm.hdr_iv_key_static : *comm.hdr_iv_key_dynamic,
                          make_time_stamp());
    return buf;
}

// Communities without users share one key for both pairs, so the static
// probe is settled by the dynamic one; whichever pair the sender used, and
// whichever community the sender's last datagram belonged to, the datagram
// lands in its own community.
TEST_F(IntakeTest, TrialDecryptionFindsTheCommunityOfEitherPair) {
    community_entry* a = add_community("alpha", HEADER_MODE_ENCRYPTED);
    community_entry* b = add_community("beta", HEADER_MODE_UNKNOWN);
    struct step {
        community_entry* comm;
        bool trailer;
        uint16_t port;
    } steps[] = {
        {b, false, 40000}, {b, true, 40000},  // the last community, then remembered
        {a, true, 40000},                     // remembered beta fails: the walk finds alpha
        {a, false, 40001}, {b, true, 40001},  {a, false, 40001},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.comm->name() << " trailer " << s.trailer << " port "
                                        << s.port);
        sender.sin_port = htons(s.port);
        const uint64_t hits_a = a->decrypt_hits;
        const uint64_t hits_b = b->decrypt_hits;
        log_capture log;
        EXPECT_EQ(feed(encrypted(*s.comm, s.trailer)), 0);
        EXPECT_TRUE(log.contains("unable to handle packet type 9")) << log.text();
        EXPECT_EQ(a->decrypt_hits - hits_a, s.comm == a ? 1u : 0u);
        EXPECT_EQ(b->decrypt_hits - hits_b, s.comm == b ? 1u : 0u);
    }
    EXPECT_EQ(b->header_mode, HEADER_MODE_ENCRYPTED);
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::no_matching_keys)], 0u);
}

// The static pair leaves out 16 bytes: a header that reaches into them only
// fits the dynamic pair, and a broken one fits neither.
TEST_F(IntakeTest, ProbeSkipKeepsTheLengthsApart) {
    community_entry* a = add_community("alpha", HEADER_MODE_ENCRYPTED);
    std::vector<uint8_t> whole = encrypted(*a, false);
    std::vector<uint8_t> tampered = whole;
    tampered.back() ^= 1;
    // The static form with its trailer cut: the datagram is shorter than
    // its header claims for either pair.
    std::vector<uint8_t> cut = encrypted(*a, true);
    cut.resize(cut.size() - AUTH_TRAILER_SIZE - 1);
    const std::size_t no_keys = static_cast<std::size_t>(drop_reason::no_matching_keys);
    EXPECT_EQ(feed(whole), 0);
    EXPECT_EQ(feed(tampered), -1);
    EXPECT_EQ(feed(cut), -1);
    EXPECT_EQ(a->decrypt_hits, 1u);
    EXPECT_EQ(ctx.counters.drops[no_keys], 2u);
}

// A purge or a reload makes every remembered sender stale: a datagram of a
// community recreated under the same name is still found by the walk.
TEST_F(IntakeTest, RemovedCommunityIsNeverRecalled) {
    community_entry* a = add_community("alpha", HEADER_MODE_ENCRYPTED);
    EXPECT_EQ(feed(encrypted(*a, false)), 0);
    EXPECT_EQ(sender_recall(ctx, loopback_sock(40000)), a);
    ctx.communities.erase(ctx.communities.find("alpha"));
    ++ctx.community_generation;
    EXPECT_EQ(sender_recall(ctx, loopback_sock(40000)), nullptr);
    community_entry* again = add_community("alpha", HEADER_MODE_ENCRYPTED);
    EXPECT_EQ(feed(encrypted(*again, false)), 0);
    EXPECT_EQ(again->decrypt_hits, 1u);
    EXPECT_EQ(sender_recall(ctx, loopback_sock(40000)), again);
}

// While the loop is behind, senders of no known community get their share
// of the clock's window and are shed beyond it; known senders go on, and a
// new window or an idle loop lets everyone through again. The clock moves
// 10 ns on every reading.
int64_t fake_ns = 0;
int64_t fake_clock() { return fake_ns += 10; }

TEST_F(IntakeTest, UnknownSendersAreShedOnceTheirShareIsUsed) {
    community_entry* a = add_community("alpha", HEADER_MODE_ENCRYPTED);
    std::vector<uint8_t> junk(80, 0x77);
    EXPECT_EQ(feed(encrypted(*a, false)), 0);  // port 40000 is known from now on

    fake_ns = 1'000'000'000;
    ctx.junk.clock_ns = fake_clock;
    ctx.junk.window_ns = 1000;
    ctx.junk.share_ns = 25;
    ctx.rx_backlog = 3;
    const std::size_t shed = static_cast<std::size_t>(drop_reason::junk_shed);
    const std::size_t no_keys = static_cast<std::size_t>(drop_reason::no_matching_keys);
    sender.sin_port = htons(50000);

    log_capture log;
    // Each walk takes 10 ns: walks start while less than 25 ns are used.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(feed(junk), -1);
    EXPECT_EQ(ctx.counters.drops[no_keys], 3u);
    EXPECT_EQ(ctx.counters.drops[shed], 3u);
    const std::string text = log.text();
    EXPECT_TRUE(log.contains("shed 1 datagrams from senders of no known community")) << text;
    EXPECT_EQ(text.find("loop behind"), text.rfind("loop behind")) << "one line for the lot";

    sender.sin_port = htons(40000);
    EXPECT_EQ(feed(encrypted(*a, false)), 0);
    EXPECT_EQ(a->decrypt_hits, 2u);

    sender.sin_port = htons(50000);
    fake_ns += 1000;  // the next window
    EXPECT_EQ(feed(junk), -1);
    EXPECT_EQ(ctx.counters.drops[no_keys], 4u);
    ctx.junk.used_ns = ctx.junk.share_ns;
    ctx.rx_backlog = 0;  // not behind: no share applies
    EXPECT_EQ(feed(junk), -1);
    EXPECT_EQ(ctx.counters.drops[no_keys], 5u);
    EXPECT_EQ(ctx.counters.drops[shed], 3u);
}

// A federated supernode passes on the traffic of many communities from one
// socket: while the loop is behind and unknown senders have used up their
// share, its datagrams still go through (never charged to that share), and
// the four communities last found for it are remembered, the most recent
// first. A record that has not answered our cookie yet vouches for nothing.
TEST_F(IntakeTest, SupernodeForwardsAreNeverShedAndTheirCommunitiesAreRemembered) {
    std::vector<community_entry*> comms;
    for (const char* name : {"c0", "c1", "c2", "c3", "c4", "c5"}) comms.push_back(add_community(name, HEADER_MODE_ENCRYPTED));
    peer_entry* sn = find_or_add_supernode(ctx.federation->edges, sender_sock(127, 0, 0, 1, 45000), make_mac(2, 0, 0, 0, 0, 7),
                                           supernode_lookup::may_add).peer;
    ASSERT_NE(sn, nullptr);
    find_or_add_supernode(ctx.federation->edges, sender_sock(127, 0, 0, 1, 45001), make_mac(2, 0, 0, 0, 0, 8), supernode_lookup::may_add)
        .peer->dormant = 1;
    relay_view_resync_supernodes(ctx);

    fake_ns = 1'000'000'000;
    ctx.junk.clock_ns = fake_clock;
    ctx.junk.window_ns = 1'000'000;
    ctx.junk.share_ns = 25;
    ctx.junk.used_ns = 25;  // used up
    ctx.junk.window_start = fake_ns;
    ctx.rx_backlog = 3;
    const std::size_t shed = static_cast<std::size_t>(drop_reason::junk_shed);

    sender.sin_port = htons(45000);
    for (community_entry* c : comms) EXPECT_EQ(feed(encrypted(*c, false)), 0) << c->name();
    EXPECT_EQ(ctx.counters.drops[shed], 0u);
    const supernode_recall r = supernode_memory_recall(*ctx.senders, sender_sock(127, 0, 0, 1, 45000), ctx.community_generation);
    ASSERT_EQ(r.count, SUPERNODE_COMMUNITIES);
    for (std::size_t i = 0; i < r.count; ++i) EXPECT_STREQ(r.communities[i].data(), comms[5 - i]->name());
    // An older one comes back to the front; the least recent falls off.
    EXPECT_EQ(feed(encrypted(*comms[3], false)), 0);
    const supernode_recall again = supernode_memory_recall(*ctx.senders, sender_sock(127, 0, 0, 1, 45000), ctx.community_generation);
    EXPECT_STREQ(again.communities[0].data(), "c3");
    EXPECT_STREQ(again.communities[1].data(), "c5");
    EXPECT_STREQ(again.communities[3].data(), "c2");
    // Nothing removed may be recalled.
    EXPECT_EQ(supernode_memory_recall(*ctx.senders, sender_sock(127, 0, 0, 1, 45000), ctx.community_generation + 1).count, 0u);

    // A new sender, and a dormant record's address, are shed.
    for (uint16_t port : {45001, 45002}) {
        sender.sin_port = htons(port);
        EXPECT_EQ(feed(encrypted(*comms[0], false)), -1) << port;
    }
    EXPECT_EQ(ctx.counters.drops[shed], 2u);
    EXPECT_EQ(supernode_memory_recall(*ctx.senders, sender_sock(127, 0, 0, 1, 45001), ctx.community_generation).count, 0u);
}

}  // namespace
