// UNREGISTER_SUPER, REGISTER_SUPER_ACK, REGISTER_SUPER_NAK, QUERY_PEER (and
// PING) and PEER_INFO over loopback sockets: what the receivers get, what the
// records look like afterwards, and who gets nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "communities.h"
#include "handler_test.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/own_addresses.h"
#include "qev/platform.h"
#include "qev/regex.h"
#include "qev/sn_context.h"
#include "qev/block_cipher.h"
#include "qev/timestamp.h"
#include "qev/wire.h"
#include "sn_process.h"
#include "wire_values.h"

namespace {

using endpoint = loopback_endpoint;

// The current time given to the handlers, so that ages such as 30 or 90 seconds are exact. Time
// stamps come from the real clock instead and have nothing to do with this value.
constexpr int64_t NOW = 1700000000;
// SetUp puts the start time this far before NOW, so a PONG must report exactly this many seconds.
constexpr int64_t UPTIME = 1234;

// A community with encrypted headers whose dynamic pair differs from the
// static one, so that a message under the wrong pair shows.
const community_opts ENCRYPTED = {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::dynamic_apart};

// Edges carry AA and supernodes 5E in the second byte, so a MAC in a log text or a failure message
// shows which kind it is.
mac_address edge_mac(uint8_t id) {
    return {0x02, 0xAA, 0, 0, 0, id};
}
mac_address sn_mac(uint8_t id) {
    return {0x02, 0x5E, 0, 0, 0, id};
}

// Leaves the transport out; a test that cares about it checks it apart.
void expect_sock(const wire_sock& got, const wire_sock& want) {
    EXPECT_EQ(got.family, want.family);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.addr, want.addr);
}

struct decoded_peer_info {
    common_header hdr{};
    msg_peer_info info{};
};

// Needs a plain header, so an encrypted datagram has to go through decrypt_dynamic first. The
// common header moves idx forward and lowers rem, and the second decoder goes on from there; rem
// must end at 0, or the datagram has bytes after the message.
decoded_peer_info decode_info(const std::vector<uint8_t>& d) {
    decoded_peer_info out;
    std::size_t rem = d.size();
    std::size_t idx = 0;
    EXPECT_EQ(decode_common(out.hdr, d.data(), rem, idx), 0);
    EXPECT_EQ(out.hdr.msg_type, MSG_TYPE_PEER_INFO);
    decode_peer_info(out.info, out.hdr, d.data(), rem, idx);
    EXPECT_EQ(rem, 0u);
    return out;
}

// Turns an encrypted header back into plain form, as the receiver would.
void decrypt_dynamic(std::vector<uint8_t>& d, const community_entry& comm) {
    // Works in place, so the caller's buffer holds the plain form afterwards. A failed ASSERT
    // leaves just this helper: the failure is recorded, but the calling test goes on.
    time_stamp stamp = 0;
    ASSERT_EQ(packet_header_decrypt(d.data(), static_cast<uint16_t>(d.size()), comm.community.data(),
                                    *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, &stamp),
              1);
}

// Community "demo" (plain headers) with edges 1 and 2, the federation with
// supernodes 1 and 2 heard just now.
class FederationMsgs : public handler_test {
protected:
    // The supernode records keep cookie 0, and an ACK with cookie 0 is not taken. A test that
    // wants its ACK accepted therefore sets a cookie on the sender's record first.
    void SetUp() override {
        handler_test::SetUp();
        ctx.start_time = NOW - UPTIME;
        demo = &add_community(ctx, "demo", {.header_mode = HEADER_MODE_PLAIN});
        add_edge(*demo, edge_mac(1), e1);
        add_edge(*demo, edge_mac(2), e2);
        sn1 = add_supernode(s1, 1);
        sn2 = add_supernode(s2, 2);
    }

    // An edge that registered with the fixed token "abcd" and announced no
    // address of its own.
    peer_entry* add_edge(community_entry& target, const mac_address& mac, const endpoint& where) {
        peer_entry& p = add_peer_at(target.edges, mac, where, NOW);
        p.announced_sockaddr.family = SOCK_FAMILY_NONE;
        p.auth.scheme = AUTH_FIXED_TOKEN;
        p.auth.token_size = 4;
        std::memcpy(p.auth.token.data(), "abcd", 4);
        return &p;
    }
    // The returned pointer leads to the live record in the federation, which tests use to set a
    // cookie or an age and to see what a handler changed. An older last_seen makes a supernode
    // that has not been heard for a while.
    peer_entry* add_supernode(const endpoint& where, uint8_t id, int64_t last_seen = NOW) {
        return &add_peer_at(ctx.federation->edges, sn_mac(id), where, last_seen);
    }

    static std::vector<uint8_t> query(const char* community, const mac_address& src, const mac_address& target,
                                      uint16_t flags = 0, uint8_t ttl = 2) {
        msg_query_peer q{};
        q.src_mac = src;
        q.target_mac = target;
        q.peer_flags = 0x1234;
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_query_peer(b, i, make_header(community, MSG_TYPE_QUERY_PEER, flags, ttl), q);
        });
    }
    static std::vector<uint8_t> unregister(const char* community, const mac_address& src, const char* token) {
        msg_unregister_super u{};
        u.src_mac = src;
        u.auth.scheme = AUTH_FIXED_TOKEN;
        u.auth.token_size = static_cast<uint16_t>(std::strlen(token));
        std::memcpy(u.auth.token.data(), token, u.auth.token_size);
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_unregister_super(b, i, make_header(community, MSG_TYPE_UNREGISTER_SUPER), u);
        });
    }
    static std::vector<uint8_t> nak(const char* community, const mac_address& edge, uint16_t flags) {
        msg_register_super_nak n{};
        n.cookie = 0x5151A0A0u;
        n.edge_mac = edge;
        n.auth.scheme = AUTH_FIXED_TOKEN;
        n.auth.token_size = 3;
        std::memcpy(n.auth.token.data(), "xyz", 3);
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_register_super_nak(b, i, make_header(community, MSG_TYPE_REGISTER_SUPER_NAK, flags, 3), n);
        });
    }
    static std::vector<uint8_t> peer_info(const char* community, const mac_address& asker,
                                          const mac_address& described, uint16_t flags) {
        msg_peer_info p{};
        p.peer_flags = 0x0102;
        p.src_mac = asker;
        p.peer_mac = described;
        p.sock = ipv4_sock(198, 51, 100, 4, 4000);
        p.alt_sock = ipv4_sock(10, 1, 2, 3, 4001);
        p.load = 7;
        p.uptime = 99;
        std::strncpy(p.version.data(), "remote", p.version.size());
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_peer_info(b, i, make_header(community, MSG_TYPE_PEER_INFO, flags, 3), p);
        });
    }
    std::vector<uint8_t> ack(uint32_t cookie, const std::vector<std::pair<wire_sock, mac_address>>& listed,
                             uint32_t key_time = 0, const mac_address& from = sn_mac(1),
                             const char* community = nullptr, uint16_t flags = FLAG_FROM_SUPERNODE,
                             const wire_sock& seen_as = ipv4_sock(203, 0, 113, 9, 7654)) {
        msg_register_super_ack a{};
        a.cookie = cookie;
        a.src_mac = from;
        a.sock = seen_as;
        a.sn_count = static_cast<uint8_t>(listed.size());
        a.key_time = key_time;
        std::vector<uint8_t> list(listed.size() * SN_ENTRY_SIZE);
        for (std::size_t i = 0; i < listed.size(); ++i)
            sn_entry_write(list.data() + i * SN_ENTRY_SIZE, listed[i].first, listed[i].second);
        const char* name = community ? community : ctx.federation->name();
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_register_super_ack(b, i, make_header(name, MSG_TYPE_REGISTER_SUPER_ACK, flags), a, list.data());
        });
    }

    // Hands one datagram from `from` to the handler for its type, as the
    // intake would: the community found by name, `sn` the supernode record
    // the intake found for the sender, a fresh stamp unless `stamp` is given.
    int deliver(const std::vector<uint8_t>& bytes, const endpoint& from, time_stamp stamp = 0,
                int64_t now = NOW) {
        return dispatch_as_received(ctx, buf_, bytes, from, now, KEY_USED_DYNAMIC,
                                    stamp ? stamp : make_time_stamp(), trailer_check);
    }
    // The edge `asker` of `comm` asks, from `from`, for an edge unknown here;
    // the query passed on to the supernodes is read off.
    void ask(const community_entry& comm, const mac_address& who, const mac_address& target, const endpoint& from,
             int64_t now = NOW, uint16_t flags = 0) {
        ASSERT_EQ(deliver(query(comm.name(), who, target, flags), from, 0, now), 0);
        s1.drain();
        s2.drain();
    }
    uint64_t unsolicited() const {
        return ctx.counters.drops[static_cast<std::size_t>(drop_reason::unsolicited_peer_info)];
    }

    bool all_silent() {
        bool quiet = true;
        // silent() stands before the &&, so each endpoint is asked even after an earlier one
        // turned out not to be silent. Datagrams a test expects have to be fetched with next()
        // before this call.
        for (endpoint* e : {&e1, &e2, &s1, &s2, &asker}) quiet = e->silent() && quiet;
        return quiet;
    }

    // Captures down to debug level, so that messages of low importance can be looked for too.
    // Tests clear it before a round, or a line from an earlier one could satisfy the check.
    log_capture log{LOG_DEBUG};
    // e1 and e2 are the edges of "demo", s1 and s2 the two supernodes. asker belongs to no record
    // unless a test adds one.
    endpoint e1, e2, s1, s2, asker;
    community_entry* demo = nullptr;
    peer_entry* sn1 = nullptr;
    peer_entry* sn2 = nullptr;
    std::array<uint8_t, 16> trailer_check{};
    uint8_t buf_[MAX_DATAGRAM];
};

// ---- dispatch from the intake ----

TEST_F(FederationMsgs, IntakeDispatchesEachTypeToItsHandler) {
    // No community has this name, so each handler stops at its own message about it, and that
    // message proves which handler was reached. The ACK, NAK and PEER_INFO leave the supernode
    // flag clear, because a sender claiming it without being federated is turned away earlier.
    const struct {
        std::vector<uint8_t> datagram;
        const char* log;
    } cases[] = {
        {unregister("nowhere", edge_mac(1), "abcd"), "dropped UNREGISTER_SUPER with unknown community nowhere"},
        {ack(0, {}, 0, sn_mac(1), "nowhere", 0), "REGISTER_SUPER_ACK with unknown community nowhere"},
        {nak("nowhere", edge_mac(1), 0), "REGISTER_SUPER_NAK with unknown community nowhere"},
        {peer_info("nowhere", edge_mac(1), edge_mac(9), 0), "PEER_INFO with unknown community nowhere"},
        {query("nowhere", edge_mac(1), edge_mac(9)), "QUERY_PEER with unknown community nowhere"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d = c.datagram;
        log.clear();
        // Goes through the whole intake instead of deliver(), since the choice of the handler is
        // what is tested here.
        EXPECT_EQ(process_udp(ctx, reinterpret_cast<const sockaddr*>(&asker.addr), sizeof asker.addr,
                              ctx.main_sock, d.data(), d.size(), NOW),
                  -1)
            << c.log;
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_FALSE(log.contains("unable to handle packet type"));
    }
    EXPECT_TRUE(all_silent());
}

// ---- UNREGISTER_SUPER ----

TEST_F(FederationMsgs, UnregisterSuperNeedsTheEdgesToken) {
    community_entry* secure = &add_community(ctx, "secure", ENCRYPTED);
    // 100 seconds back, which is too old for a community that checks stamps.
    const time_stamp long_ago = make_time_stamp() - 100 * TIME_STAMP_SECOND;
    // A case that removes the record ends the story for its community, so the refusals in "demo"
    // and "secure" come before the successes. A wrong token returns 0 like a right one: the
    // message counts as handled, and just the record that is still there shows the refusal. "abce"
    // has the right length with a wrong byte, "abc" is a correct beginning that is too short.
    const struct {
        const char* community;
        const char* token;
        time_stamp stamp;
        int result;
        bool removed;
        const char* log;
    } cases[] = {
        {"demo", "abce", 0, 0, false, "Rx UNREGISTER_SUPER from 02:AA:00:00:00:01"},
        {"demo", "abc", 0, 0, false, "Rx UNREGISTER_SUPER from 02:AA:00:00:00:01"},
        {ctx.federation->name(), "abcd", 0, -1, false,
         "dropped UNREGISTER_SUPER: should not come from a supernode or federation."},
        {"secure", "abcd", long_ago, -1, false, "dropped UNREGISTER_SUPER due to time stamp error"},
        {"secure", "abcd", 0, 0, true, "Rx UNREGISTER_SUPER from 02:AA:00:00:00:01"},
        {"demo", "abcd", 0, 0, true, "Rx UNREGISTER_SUPER from 02:AA:00:00:00:01"},
    };
    add_edge(*secure, edge_mac(1), e1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.community) + " " + c.token);
        // The case with the federation's name looks at "demo" as well: its edge 1 must still be
        // there afterwards.
        community_entry* comm = c.community == std::string("secure") ? secure : demo;
        log.clear();
        EXPECT_EQ(deliver(unregister(c.community, edge_mac(1), c.token), e1, c.stamp), c.result);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_EQ(comm->edges.find(edge_mac(1).data(), 6) == nullptr, c.removed);
        EXPECT_TRUE(all_silent()) << "no answer either way";
    }
    EXPECT_NE(demo->edges.find(edge_mac(2).data(), 6), nullptr) << "the other edge stays";
    // An edge that is not there is no error.
    EXPECT_EQ(deliver(unregister("demo", edge_mac(1), "abcd"), e1), 0);
}

// ---- PING ----

TEST_F(FederationMsgs, PongDescribesThisSupernode) {
    // Federation with two supernodes and a plain community with three edges:
    // (2 + 1) * 2 + (3 + 1) = 10.
    endpoint e3;
    add_edge(*demo, edge_mac(3), e3);
    std::strcpy(ctx.version_text.data(), "test-9.8");

    // The query has a TTL of 5 and the answer 2, which shows that an answer gets a TTL of its own
    // and does not count down the one received.
    ASSERT_EQ(deliver(query("demo", edge_mac(7), mac_address{}, 0, 5), asker), 0);
    auto got = asker.next();
    ASSERT_TRUE(got);
    // 24 header bytes, peer_flags, two MACs, an IPv4 sock, then the load.
    ASSERT_GE(got->size(), 50u);
    // 24 + 2 + 12 + 8 = 46, so the load fills bytes 46 to 49. They are checked raw to pin the byte
    // order: 10 has to arrive as 00 00 00 0A.
    EXPECT_EQ(std::vector<uint8_t>(got->begin() + 46, got->begin() + 50), (std::vector<uint8_t>{0, 0, 0, 0x0A}));

    const decoded_peer_info d = decode_info(*got);
    EXPECT_EQ(d.hdr.ttl, 2);
    EXPECT_EQ(d.hdr.flags, FLAG_FROM_SUPERNODE);
    EXPECT_STREQ(d.hdr.community.data(), "demo");
    EXPECT_EQ(d.info.peer_flags, 0);
    // In a PONG the source is this supernode, and the peer MAC is the zero target of the query. In
    // a PEER_INFO about an edge the source is the MAC of the asker instead.
    EXPECT_EQ(d.info.src_mac, ctx.own_mac);
    EXPECT_EQ(d.info.peer_mac, mac_address{});
    // The asker learns the address from which its query arrived.
    expect_sock(d.info.sock, asker.wire());
    EXPECT_EQ(d.info.load, 10u);
    EXPECT_EQ(d.info.uptime, static_cast<uint32_t>(UPTIME));
    EXPECT_STREQ(d.info.version.data(), "test-9.8");
    EXPECT_TRUE(log.contains("Rx PING from 02:AA:00:00:00:07"));
    EXPECT_TRUE(log.contains("Tx PONG to 02:AA:00:00:00:07"));
    EXPECT_TRUE(all_silent());
}

TEST_F(FederationMsgs, PingAdmissionOfUnknownCommunities) {
    // A known community passes at once. For an unknown one, restrict 0 lets the name pass; with
    // restrict 1 a pattern has to match, so "str.*" admits "stranger" while an empty pattern list
    // admits nobody.
    const struct {
        const char* community;
        int restrict;
        const char* pattern;
        bool answered;
    } cases[] = {
        {"stranger", 0, nullptr, true},
        {"stranger", 1, nullptr, false},
        {"stranger", 1, "str.*", true},
        {"stranger", 1, "str", false},  // the whole name has to match
        {"demo", 1, nullptr, true},     // known communities are not asked about
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.community) + " " + (c.pattern ? c.pattern : "-"));
        ctx.restrict_communities = c.restrict;
        // The context is shared by all rounds, so a pattern left from the round before would admit
        // names in this one.
        ctx.name_patterns.clear();
        if (c.pattern) ctx.name_patterns.push_back(community_pattern{regex_compile(c.pattern)});
        log.clear();
        // Through the intake, so that the answer to an unknown community is
        // seen to leave with a plain header.
        std::vector<uint8_t> d = query(c.community, edge_mac(7), mac_address{});
        const int result = process_udp(ctx, reinterpret_cast<const sockaddr*>(&asker.addr), sizeof asker.addr,
                                       ctx.main_sock, d.data(), d.size(), NOW);
        if (c.answered) {
            EXPECT_EQ(result, 0);
            auto got = asker.next();
            ASSERT_TRUE(got);
            EXPECT_TRUE(is_plain_header(got->data(), got->size()));
            EXPECT_EQ(decode_info(*got).info.src_mac, ctx.own_mac);
        } else {
            EXPECT_EQ(result, -1);
            // Names the community outright, because the cases that are refused all use "stranger".
            EXPECT_TRUE(log.contains("QUERY_PEER from unknown community stranger")) << log.text();
        }
        EXPECT_TRUE(all_silent());
    }
}

TEST_F(FederationMsgs, PingInEncryptedCommunityIsAnsweredWithDynamicKeys) {
    community_entry* secure = &add_community(ctx, "secure", ENCRYPTED);
    // The query is handed over in plain form, as it looks once the intake has decrypted it; the
    // answer must still leave encrypted.
    ASSERT_EQ(deliver(query("secure", edge_mac(7), mac_address{}), asker), 0);
    auto got = asker.next();
    ASSERT_TRUE(got);
    // Has to come before the decryption, which makes the header plain in this same buffer. As the
    // static and dynamic pairs differ, decrypting with the dynamic pair also proves which one was
    // used.
    EXPECT_FALSE(is_plain_header(got->data(), got->size()));
    decrypt_dynamic(*got, *secure);
    EXPECT_EQ(decode_info(*got).info.src_mac, ctx.own_mac);

    // A replayed stamp is refused before anything is answered.
    const time_stamp long_ago = make_time_stamp() - 100 * TIME_STAMP_SECOND;
    EXPECT_EQ(deliver(query("secure", edge_mac(7), mac_address{}), asker, long_ago), -1);
    EXPECT_TRUE(log.contains("dropped QUERY_PEER due to time stamp error"));
    EXPECT_TRUE(asker.silent());
}

// ---- QUERY_PEER ----

TEST_F(FederationMsgs, QueryForLocalEdgeIsAnsweredDirectly) {
    peer_entry* announcing = demo->edges.find(edge_mac(2).data(), 6);
    const wire_sock announced = ipv4_sock(192, 168, 7, 2, 5555);
    // The round without an announced address has to be first, because the record keeps the address
    // once it is set.
    for (bool with_announced : {false, true}) {
        SCOPED_TRACE(with_announced ? "announced" : "not announced");
        if (with_announced) announcing->announced_sockaddr = announced;
        ASSERT_EQ(deliver(query("demo", edge_mac(1), edge_mac(2), 0, 4), e1), 0);
        auto got = e1.next();
        ASSERT_TRUE(got);
        const decoded_peer_info d = decode_info(*got);
        EXPECT_EQ(d.hdr.ttl, 2);
        // Written as numbers to pin the values on the wire: 0x20 says that a supernode sent it,
        // and 0x40 comes on top when an announced address travels along.
        EXPECT_EQ(d.hdr.flags, with_announced ? 0x0060 : 0x0020);
        EXPECT_STREQ(d.hdr.community.data(), "demo");
        EXPECT_EQ(d.info.peer_flags, 0);
        EXPECT_EQ(d.info.src_mac, edge_mac(1));
        EXPECT_EQ(d.info.peer_mac, edge_mac(2));
        // sock is where this supernode sees the edge, alt_sock what the edge says about itself.
        // The asker gets both when both are known.
        expect_sock(d.info.sock, e2.wire());
        if (with_announced) expect_sock(d.info.alt_sock, announced);
        // Load, uptime and version describe a supernode; in an answer about an edge they stay
        // empty.
        EXPECT_EQ(d.info.load, 0u);
        EXPECT_EQ(d.info.uptime, 0u);
        EXPECT_STREQ(d.info.version.data(), "");
        EXPECT_TRUE(log.contains("Tx PEER_INFO to 02:AA:00:00:00:01"));
        EXPECT_TRUE(all_silent()) << "nobody else hears of it";
    }
}

TEST_F(FederationMsgs, QueryForUnknownEdgeTravelsOneHop) {
    endpoint stale;
    // Last heard 90 seconds ago, so it is in the federation but must not get the query.
    add_supernode(stale, 3, NOW - 90);
    community_entry* secure = &add_community(ctx, "secure", ENCRYPTED);
    add_edge(*secure, edge_mac(1), e1);
    // The two communities differ in their header mode. The forwarded query has to be the same for
    // both once the encrypted header is undone.
    for (community_entry* comm : {demo, secure}) {
        SCOPED_TRACE(comm->name());
        const std::vector<uint8_t> sent = query(comm->name(), edge_mac(1), edge_mac(9), 0, 5);
        log.clear();
        ASSERT_EQ(deliver(sent, e1), 0);
        // The MAC in this text is the asker's, although the edge that is not known here is the one
        // asked for, number 9.
        EXPECT_TRUE(log.contains("QUERY_PEER from unknown edge 02:AA:00:00:00:01, forwarding to all other supernodes"));
        for (endpoint* sn : {&s1, &s2}) {
            auto got = sn->next();
            ASSERT_TRUE(got);
            // 24 header bytes, peer_flags with 2 and two MACs with 12 make 38, so nothing was
            // added on the way.
            ASSERT_EQ(got->size(), 38u);
            if (comm->header_mode == HEADER_MODE_ENCRYPTED) decrypt_dynamic(*got, *comm);
            // The received query with one hop less and the supernode flag.
            std::vector<uint8_t> expected = sent;
            // Byte 1 is the TTL, counted down from 5 to 4; byte 3 is the low half of the flags.
            expected[1] = 4;
            expected[3] |= FLAG_FROM_SUPERNODE;
            EXPECT_EQ(*got, expected);
        }
        EXPECT_TRUE(stale.silent()) << "a supernode not heard for 90 s is skipped";
        EXPECT_TRUE(all_silent());

        // The same query as passed on by a supernode goes no further.
        log.clear();
        // Now with the supernode flag and from a supernode's address. Stopping here is what keeps
        // two supernodes that both lack the edge from passing a query back and forth.
        EXPECT_EQ(deliver(query(comm->name(), edge_mac(1), edge_mac(9), FLAG_FROM_SUPERNODE, 4), s1), 0);
        EXPECT_TRUE(log.contains("QUERY_PEER on unknown edge from supernode 02:AA:00:00:00:01, dropping the packet"));
        EXPECT_TRUE(all_silent());
        EXPECT_TRUE(stale.silent());
    }
}

// ---- REGISTER_SUPER_ACK ----

// The supernodes an accepted ACK lists that we did not know are dormant
// until they answer, and are registered with at once (not at the next
// refresh): an honest one is in use within a round trip.
TEST_F(FederationMsgs, AckAddsTheNewSupernodesItListsAndRegistersWithThemAtOnce) {
    sn1->cookie = 0xABCD0001u;
    sn2->last_seen = NOW - 5;
    endpoint s3, s4;
    peer_entry* sn4 = add_supernode(s4, 4, NOW - 7);

    ASSERT_EQ(deliver(ack(0xABCD0001u, {{s2.wire(), sn_mac(2)}, {s3.udp_sock(), sn_mac(3)}, {s4.wire(), sn_mac(4)}}),
                      s1),
              0);
    EXPECT_TRUE(log.contains("Rx REGISTER_SUPER_ACK from MAC 02:5E:00:00:00:01 [127.0.0.1:" +
                             std::to_string(s1.sock.port()) + "] (external 203.0.113.9:7654)"))
        << log.text();

    ASSERT_EQ(ctx.federation->edges.size(), 4u);
    EXPECT_EQ(sn1->last_seen, NOW);
    EXPECT_EQ(sn2->last_seen, NOW - 5) << "being listed is not being heard";
    EXPECT_EQ(sn4->last_seen, NOW - 7);
    peer_entry* added = ctx.federation->edges.find(sn_mac(3).data(), 6);
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(added->dormant);
    EXPECT_EQ(added->last_seen, NOW) << "its life counts from now";
    EXPECT_EQ(added->fd, ctx.main_sock);
    expect_sock(added->sockaddr, s3.wire());
    EXPECT_EQ(added->sockaddr.transport, 0);
    EXPECT_EQ(added->purgeable, 1);
    EXPECT_EQ(ctx.key_time, 0u);
    EXPECT_FALSE(log.contains("setting new key time"));

    const std::vector<msg_register_super> sent = registrations_at(s3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].edge_mac, ctx.own_mac);
    EXPECT_NE(sent[0].cookie, 0u);
    EXPECT_EQ(sent[0].cookie, added->cookie);
    EXPECT_TRUE(s2.silent() && s4.silent()) << "those known already wait for the refresh";

    // Its answer puts it in use.
    ASSERT_EQ(deliver(ack(added->cookie, {}, 0, sn_mac(3)), s3), 0);
    EXPECT_FALSE(added->dormant);
    EXPECT_TRUE(log.contains("supernode 127.0.0.1:" + std::to_string(s3.port) +
                             " [02:5E:00:00:00:03] answered our REGISTER_SUPER: federated from now on"))
        << log.text();
}

TEST_F(FederationMsgs, AckTakesOnlyANewerKeyTime) {
    ctx.key_time = 100;
    sn1->cookie = 0xABCD0005u;
    // An older, an equal and a newer time. 200 has to come last, because accepting it raises the
    // value that the others are compared with. The same cookie serves all three, so an accepted
    // ACK does not use it up.
    for (uint32_t offered : {50u, 100u, 200u}) {
        SCOPED_TRACE(offered);
        log.clear();
        ASSERT_EQ(deliver(ack(sn1->cookie, {}, offered), s1), 0);
        EXPECT_EQ(ctx.key_time, offered > 100 ? offered : 100u);
        EXPECT_EQ(log.contains("setting new key time"), offered > 100);
    }
}

TEST_F(FederationMsgs, AckWithOldCookieOnlyRefreshes) {
    sn1->cookie = 0x11111111u;
    sn1->last_seen = NOW - 30;
    ctx.key_time = 100;
    ASSERT_EQ(deliver(ack(0x22222222u, {{ipv4_sock(10, 0, 0, 3, 7655), sn_mac(3)}}, 200), s1), 0);
    EXPECT_TRUE(log.contains("Rx REGISTER_SUPER_ACK with wrong or old cookie"));
    EXPECT_EQ(sn1->last_seen, NOW);
    EXPECT_EQ(ctx.federation->edges.size(), 2u) << "the list of a stale ACK is not taken";
    EXPECT_EQ(ctx.key_time, 100u);
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::wrong_cookie)], 1u);
}

// Every refused ACK is counted: a wrong or zero cookie, and a dormant
// record's (which moves nothing) as wrong_cookie; the cookie that a forced
// refresh replaced before its answer came as stale_cookie, which is honest;
// one from an address we do not know as unknown_supernode.
TEST_F(FederationMsgs, RefusedAcksAreCountedByCause) {
    auto drops = [&](drop_reason r) { return ctx.counters.drops[static_cast<std::size_t>(r)]; };
    endpoint stranger, s3;
    peer_entry* dormant = add_supernode(s3, 3, NOW - 4);
    dormant->dormant = 1;
    dormant->cookie = 0x3333u;
    sn1->last_seen = NOW - 30;
    sn2->last_seen = NOW - 30;

    // The refresh registers with both quiet supernodes, and a forced one
    // (a new key time) right after replaces both cookies. s2 answered the
    // first in between, s1 did not.
    int64_t last = 0;
    refresh_federation(ctx, ctx.federation, last, NOW, false);
    const uint32_t first1 = sn1->cookie;
    ASSERT_EQ(deliver(ack(sn2->cookie, {}, 0, sn_mac(2)), s2), 0);
    const uint32_t first2 = registrations_at(s2).at(0).cookie;
    refresh_federation(ctx, ctx.federation, last, NOW, true);
    ASSERT_NE(sn1->cookie, first1);
    EXPECT_EQ(registrations_at(s1).size(), 2u);

    const struct {
        const char* what;
        std::vector<uint8_t> datagram;
        const endpoint* from;
        drop_reason reason;
    } cases[] = {
        {"zero cookie", ack(0, {}), &s1, drop_reason::wrong_cookie},
        {"another cookie", ack(0x5A5A5A5Au, {}), &s1, drop_reason::wrong_cookie},
        {"the replaced cookie, unanswered", ack(first1, {}), &s1, drop_reason::stale_cookie},
        {"the replaced cookie, answered", ack(first2, {}, 0, sn_mac(2)), &s2, drop_reason::wrong_cookie},
        {"a dormant record's wrong cookie", ack(0x4444u, {}, 0, sn_mac(3)), &s3, drop_reason::wrong_cookie},
        {"an unknown supernode", ack(0x1234u, {}, 0, sn_mac(8)), &stranger, drop_reason::unknown_supernode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = drops(c.reason);
        deliver(c.datagram, *c.from);
        EXPECT_EQ(drops(c.reason), before + 1);
    }
    EXPECT_EQ(dormant->last_seen, NOW - 4) << "a dormant record is moved by its cookie only";
    EXPECT_TRUE(dormant->dormant);
    EXPECT_EQ(drops(drop_reason::stale_cookie), 1u);

    // The answer to the new cookie is taken, and the old one is merely
    // wrong from then on.
    ASSERT_EQ(deliver(ack(sn1->cookie, {}), s1), 0);
    EXPECT_EQ(sn1->last_seen, NOW);
    deliver(ack(first1, {}), s1);
    EXPECT_EQ(drops(drop_reason::stale_cookie), 1u);
    EXPECT_EQ(drops(drop_reason::wrong_cookie), 5u);
}

TEST_F(FederationMsgs, AckRefusals) {
    endpoint stranger;
    const time_stamp long_ago = make_time_stamp() - 100 * TIME_STAMP_SECOND;
    const std::vector<std::pair<wire_sock, mac_address>> one_new = {{ipv4_sock(10, 0, 0, 3, 7655), sn_mac(3)}};
    // Each case fails a single check: the supernode flag is missing, the community is a regular
    // one, the stamp is old, or no record has the sender's address. The result of -1 sets them
    // apart from a wrong cookie, which returns 0.
    const struct {
        std::vector<uint8_t> datagram;
        const endpoint* from;
        time_stamp stamp;
        int result;
        const char* log;
    } cases[] = {
        {ack(0, one_new, 0, sn_mac(1), nullptr, 0), &s1, 0, -1,
         "dropped REGISTER_SUPER_ACK, should not come from an edge or regular community"},
        {ack(0, one_new, 0, sn_mac(1), "demo"), &s1, 0, -1,
         "dropped REGISTER_SUPER_ACK, should not come from an edge or regular community"},
        {ack(0, one_new), &s1, long_ago, -1, "dropped REGISTER_SUPER_ACK due to time stamp error"},
        {ack(0, one_new, 0, sn_mac(8)), &stranger, 0, -1,
         "dropped incoming data from unknown supernode"},
    };
    // Moved back from NOW, as otherwise a refresh by a refused ACK could not be seen.
    sn1->last_seen = NOW - 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        log.clear();
        EXPECT_EQ(deliver(c.datagram, *c.from, c.stamp), c.result);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_EQ(ctx.federation->edges.size(), 2u);
        EXPECT_EQ(sn1->last_seen, NOW - 30);
    }
    EXPECT_TRUE(all_silent());
}

// A record we never sent a REGISTER_SUPER to has cookie 0: an ACK with
// cookie 0 answers nothing. It is not taken, and neither refreshes nor
// re-keys the record -- the self-injection once began here.
TEST_F(FederationMsgs, AckToARecordWithCookieZeroIsNotTaken) {
    ASSERT_EQ(sn1->cookie, 0u) << "as note_federated_supernode makes it";
    sn1->last_seen = NOW - 30;
    endpoint s3;
    peer_entry* unnamed = add_supernode(s3, 3, NOW - 30);
    // The MAC is the key under which the record is found, so it is changed through rekey;
    // assigning it directly would leave the lookup with the old key.
    ctx.federation->edges.rekey(unnamed, [](peer_entry& p) { p.mac = mac_address{}; });  // as -l makes it
    ctx.key_time = 100;

    endpoint phantom;  // loopback only: were the list taken, the new key time would register with it
    const std::vector<std::pair<wire_sock, mac_address>> injected = {
        {phantom.wire(), sn_mac(7)}, {s2.wire(), sn_mac(8)}};
    ASSERT_EQ(deliver(ack(0, injected, 200), s1), 0);
    // The record is found by the address of s3, while the ACK gives a MAC the record does not
    // have. An accepted ACK could name it; this one must not.
    ASSERT_EQ(deliver(ack(0, injected, 200, sn_mac(3)), s3), 0);
    EXPECT_EQ(ctx.federation->edges.size(), 3u) << "nothing listed is added";
    EXPECT_EQ(ctx.key_time, 100u);
    EXPECT_EQ(sn1->last_seen, NOW - 30);
    EXPECT_EQ(unnamed->last_seen, NOW - 30);
    EXPECT_TRUE(mac_is_zero(unnamed->mac)) << "an unasked ACK does not name the record";
    const std::string text = log.text();
    std::size_t lines = 0;
    // Counts the line instead of just looking for it, since one occurrence would not show that
    // both ACKs were turned down.
    for (auto at = text.find("Rx REGISTER_SUPER_ACK with wrong or old cookie"); at != std::string::npos;
         at = text.find("Rx REGISTER_SUPER_ACK with wrong or old cookie", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_TRUE(all_silent());
    EXPECT_TRUE(phantom.silent());
    EXPECT_TRUE(s3.silent());
}

// The entries of an accepted ACK pass the gate: our own address (bound,
// reported or by MAC) and entries that name no unicast IPv4 destination are
// not added, each refusal counted. The new ones wait dormant beside
// --max-supernodes, which counts only records in use: of those that answer,
// the one beyond it is refused and removed.
TEST_F(FederationMsgs, AckListPassesTheGate) {
    endpoint self, s3, s4, s5;
    own_addresses_set_bound(ctx.own, INADDR_LOOPBACK, self.port);
    ctx.limits.max_supernodes = 4;
    sn1->cookie = 0xABCD0002u;
    wire_sock v6 = ipv4_sock(0x20, 0x01, 0x0d, 0xb8, 7654);
    v6.family = SOCK_FAMILY_IPV6;
    const std::vector<std::pair<wire_sock, mac_address>> listed = {
        {self.wire(), sn_mac(10)},                  // our bound address and port
        {ipv4_sock(203, 0, 113, 9, 7654), sn_mac(11)},   // what this very ACK reports as our address
        {ipv4_sock(10, 0, 0, 4, 7654), ctx.own_mac},     // ourselves, by MAC
        {ipv4_sock(0, 0, 0, 0, 7654), sn_mac(12)},
        {ipv4_sock(255, 255, 255, 255, 7654), sn_mac(13)},
        {ipv4_sock(224, 0, 0, 251, 5353), sn_mac(14)},
        {ipv4_sock(10, 0, 0, 5, 0), sn_mac(15)},
        {v6, sn_mac(16)},
        {s3.wire(), sn_mac(3)},
        {s2.wire(), sn_mac(2)},                     // known
        {s4.wire(), sn_mac(4)},
        {s5.wire(), sn_mac(5)},
    };
    ASSERT_EQ(deliver(ack(0xABCD0002u, listed), s1), 0);

    std::vector<int> ids;
    for (const peer_entry& p : ctx.federation->edges) ids.push_back(p.mac[5]);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
    auto drops = [&](drop_reason r) { return ctx.counters.drops[static_cast<std::size_t>(r)]; };
    EXPECT_EQ(drops(drop_reason::own_address), 3u);
    EXPECT_EQ(drops(drop_reason::unusable_address), 5u);
    EXPECT_EQ(drops(drop_reason::cap_reached), 0u);
    EXPECT_TRUE(log.contains("refused supernode 127.0.0.1:" + std::to_string(self.port) +
                             " [02:5E:00:00:00:0A] listed in a REGISTER_SUPER_ACK: it is this supernode's own "
                             "address"))
        << log.text();
    EXPECT_TRUE(all_silent());
    EXPECT_TRUE(self.silent());

    for (uint8_t id : {3, 4, 5}) {
        SCOPED_TRACE(id);
        endpoint& at = id == 3 ? s3 : id == 4 ? s4 : s5;
        const std::vector<msg_register_super> sent = registrations_at(at);
        ASSERT_EQ(sent.size(), 1u);
        deliver(ack(sent[0].cookie, {}, 0, sn_mac(id)), at);
    }
    ids.clear();
    for (const peer_entry& p : ctx.federation->edges) {
        ids.push_back(p.mac[5]);
        EXPECT_FALSE(p.dormant);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4})) << "the fifth in use is one too many";
    EXPECT_EQ(drops(drop_reason::cap_reached), 1u);
    EXPECT_TRUE(log.contains("refused supernode 127.0.0.1:" + std::to_string(s5.port) +
                             " [02:5E:00:00:00:05] answering our REGISTER_SUPER: the federation holds the most "
                             "supernodes allowed (--max-supernodes)"))
        << log.text();
}

// Where an accepted ACK says it sees us from is ours from then on, but only
// to keep new list entries that name it out: a member may report an honest
// supernode's address as ours, and a record we hold that names it stays in
// use -- registered with and believed. A stale ACK teaches nothing.
TEST_F(FederationMsgs, AckTeachesWhereWeAreSeenFromForListsOnly) {
    auto drops = [&](drop_reason r) { return ctx.counters.drops[static_cast<std::size_t>(r)]; };
    endpoint s9, reported;
    peer_entry* held = add_supernode(s9, 9, NOW - 25);
    sn1->cookie = 0xABCD0003u;

    ASSERT_EQ(deliver(ack(0xABCD0004u, {}, 0, sn_mac(1), nullptr, FLAG_FROM_SUPERNODE, s9.wire()), s1), 0);
    EXPECT_FALSE(is_own_address(ctx.own, s9.wire())) << "not from a stale ACK";
    ASSERT_EQ(deliver(ack(0xABCD0003u, {}, 0, sn_mac(1), nullptr, FLAG_FROM_SUPERNODE, s9.wire()), s1), 0);
    EXPECT_TRUE(is_own_address(ctx.own, s9.wire()));
    EXPECT_FALSE(held->dormant);

    int64_t last = 0;
    refresh_federation(ctx, ctx.federation, last, NOW, false);
    const std::vector<msg_register_super> sent = registrations_at(s9);
    ASSERT_EQ(sent.size(), 1u) << "still registered with";
    ASSERT_EQ(deliver(ack(sent[0].cookie, {}, 0, sn_mac(9)), s9), 0);
    EXPECT_EQ(held->last_seen, NOW);
    EXPECT_FALSE(held->dormant);

    // A list entry naming it is the record held; a new one naming a
    // reported address is refused.
    ASSERT_EQ(deliver(ack(0xABCD0003u, {{reported.wire(), sn_mac(22)}, {s9.wire(), sn_mac(9)}}, 0, sn_mac(1),
                          nullptr, FLAG_FROM_SUPERNODE, reported.wire()),
                      s1),
              0);
    EXPECT_EQ(ctx.federation->edges.find(sn_mac(22).data(), 6), nullptr);
    EXPECT_EQ(ctx.federation->edges.size(), 3u);
    EXPECT_EQ(drops(drop_reason::own_address), 1u);
    EXPECT_TRUE(all_silent());
    EXPECT_TRUE(s9.silent() && reported.silent());
}

// ---- REGISTER_SUPER_NAK ----

TEST_F(FederationMsgs, NakIsPassedToTheEdgeAndItsRecordRemoved) {
    // FLAG_SOCKET plays no part for a NAK here. It is set so that the comparison below shows the
    // flags being passed on unchanged.
    const std::vector<uint8_t> sent = nak("demo", edge_mac(1), FLAG_FROM_SUPERNODE | FLAG_SOCKET);
    ASSERT_EQ(deliver(sent, s1), 0);
    EXPECT_TRUE(log.contains("Rx REGISTER_SUPER_NAK from 02:AA:00:00:00:01 [127.0.0.1:" +
                             std::to_string(s1.sock.port()) + "]"));
    auto got = e1.next();
    ASSERT_TRUE(got);
    std::vector<uint8_t> expected = sent;
    expected[1] = 2;  // one hop less, everything else as received
    EXPECT_EQ(*got, expected);
    EXPECT_EQ(demo->edges.find(edge_mac(1).data(), 6), nullptr);
    EXPECT_NE(demo->edges.find(edge_mac(2).data(), 6), nullptr);
    EXPECT_TRUE(all_silent());

    // Gone already, or never here: nothing more happens.
    EXPECT_EQ(deliver(sent, s1), 0);
    // A NAK in the federation that names a supernode must not remove that supernode's record.
    EXPECT_EQ(deliver(nak(ctx.federation->name(), sn_mac(2), FLAG_FROM_SUPERNODE), s1), 0);
    EXPECT_EQ(ctx.federation->edges.size(), 2u);
    EXPECT_TRUE(all_silent());
}

TEST_F(FederationMsgs, NakInCommunityWithUsersCarriesTheTrailerCheck) {
    community_entry* users = &add_community(ctx, "users", ENCRYPTED);
    // One record is enough to make this a community with users. Its other fields stay unset, since
    // nobody logs in here.
    users->users.add([](user_entry& u) { u.public_key[0] = 1; });
    add_edge(*users, edge_mac(1), e1);
    // Sixteen distinct bytes, 0xC0 to 0xCF, which can be recognized at the end of the datagram.
    for (std::size_t i = 0; i < trailer_check.size(); ++i) trailer_check[i] = static_cast<uint8_t>(0xC0 + i);

    const std::vector<uint8_t> sent = nak("users", edge_mac(1), FLAG_FROM_SUPERNODE);
    ASSERT_EQ(deliver(sent, s1), 0);
    auto got = e1.next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), sent.size() + 16);
    EXPECT_EQ(std::vector<uint8_t>(got->end() - 16, got->end()),
              std::vector<uint8_t>(trailer_check.begin(), trailer_check.end()));
    // A NAK leaves under the static keys, unlike PEER_INFO and the answers to queries, which use
    // the dynamic pair. The two pairs differ in this community, so a mix-up would make the
    // decryption fail.
    time_stamp stamp = 0;
    ASSERT_EQ(packet_header_decrypt(got->data(), static_cast<uint16_t>(sent.size()), users->community.data(),
                                    *users->hdr_key_static, *users->hdr_iv_key_static, &stamp),
              1)
        << "the static keys, over the message without its trailer";
    std::vector<uint8_t> expected = sent;
    expected[1] = 2;
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end() - 16), expected);
    EXPECT_TRUE(users->edges.empty());
}

// ---- PEER_INFO ----

TEST_F(FederationMsgs, PeerInfoReachesTheAskerAndAssociatesThePeer) {
    community_entry* secure = &add_community(ctx, "secure", ENCRYPTED);
    add_edge(*secure, edge_mac(1), e1);
    const struct {
        community_entry* comm;
        uint16_t flags;
    } cases[] = {
        {demo, FLAG_FROM_SUPERNODE},
        {demo, FLAG_FROM_SUPERNODE | FLAG_SOCKET},
        {secure, FLAG_FROM_SUPERNODE | FLAG_SOCKET},
    };
    uint8_t described = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.comm->name()) + " flags " + std::to_string(c.flags));
        const mac_address peer = edge_mac(++described);
        ask(*c.comm, edge_mac(1), peer, e1);
        const std::vector<uint8_t> sent = peer_info(c.comm->name(), edge_mac(1), peer, c.flags);
        log.clear();
        ASSERT_EQ(deliver(sent, s1), 0);
        EXPECT_TRUE(log.contains("Rx PEER_INFO from 02:AA:00:00:00:01 [127.0.0.1:" +
                                 std::to_string(s1.sock.port()) + "]"));
        auto got = e1.next();
        ASSERT_TRUE(got);
        if (c.comm->header_mode == HEADER_MODE_ENCRYPTED) decrypt_dynamic(*got, *c.comm);
        std::vector<uint8_t> expected = sent;
        expected[1] = 2;
        EXPECT_EQ(*got, expected) << "unchanged but for the hop count, alt_sock kept exactly when sent";

        const remote_edge_entry* remote = c.comm->remote_edges.find(peer.data(), 6);
        ASSERT_NE(remote, nullptr);
        ASSERT_EQ(remote->sn_addr_len, static_cast<int>(sizeof(sockaddr_in)));
        EXPECT_EQ(std::memcmp(remote->sn_addr.data(), &s1.addr, sizeof(sockaddr_in)), 0);
        EXPECT_EQ(remote->last_seen, NOW);
        EXPECT_TRUE(all_silent());
    }
    EXPECT_EQ(unsolicited(), 0u);
}

// A PEER_INFO is relayed and made an association only as the first answer
// to a query that an edge registered here sent, from the socket it is
// registered at, for that MAC within the last 5 seconds (the clock is the
// one handed to the handlers). Anything else is dropped and counted.
TEST_F(FederationMsgs, PeerInfoIsTakenOnlyAsTheAnswerToAPendingQuery) {
    const struct {
        const char* what;
        bool asks;
        const endpoint* asked_from;
        uint16_t query_flags;
        uint8_t answer_asker;  // the answer's src_mac: edge_mac(n)
        bool other_target;     // the answer describes another edge than asked for
        int64_t answered_at;
        bool asker_moves;      // the asker's record changes socket before the answer
        bool taken;
    } cases[] = {
        {"asked 5 s ago", true, &e1, 0, 1, false, NOW + 5, false, true},
        {"never asked", false, &e1, 0, 1, false, NOW, false, false},
        {"asked 6 s ago", true, &e1, 0, 1, false, NOW + 6, false, false},
        {"asked for another edge", true, &e1, 0, 1, true, NOW, false, false},
        {"asked by another edge", true, &e1, 0, 2, false, NOW, false, false},
        {"asked from a socket the edge is not at", true, &asker, 0, 1, false, NOW, false, false},
        {"asked through a supernode", true, &s1, FLAG_FROM_SUPERNODE, 1, false, NOW, false, false},
        {"the asker moved since", true, &e1, 0, 1, false, NOW, true, false},
    };
    peer_entry* e1_record = demo->edges.find(edge_mac(1).data(), 6);
    uint8_t described = 40;
    uint64_t dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const mac_address target = edge_mac(++described);
        const mac_address answered = c.other_target ? edge_mac(static_cast<uint8_t>(described + 100)) : target;
        if (c.asks) ask(*demo, edge_mac(1), target, *c.asked_from, NOW, c.query_flags);
        if (c.asker_moves) e1_record->sockaddr = asker.wire();
        ASSERT_EQ(deliver(peer_info("demo", edge_mac(c.answer_asker), answered, FLAG_FROM_SUPERNODE), s1, 0,
                          c.answered_at),
                  0);
        e1_record->sockaddr = e1.wire();
        if (c.taken) {
            EXPECT_TRUE(e1.next().has_value()) << "relayed to the asker";
            EXPECT_NE(demo->remote_edges.find(answered.data(), 6), nullptr);
        } else {
            ++dropped;
            EXPECT_EQ(demo->remote_edges.find(answered.data(), 6), nullptr);
            EXPECT_TRUE(log.contains("it answers no pending query")) << log.text();
        }
        EXPECT_EQ(unsolicited(), dropped);
        EXPECT_TRUE(all_silent());
        log.clear();
    }

    // One answer per query: a second identical one (from the same or another
    // supernode) is dropped, a new query admits a new answer.
    const mac_address target = edge_mac(90);
    ask(*demo, edge_mac(1), target, e1);
    const std::vector<uint8_t> answer = peer_info("demo", edge_mac(1), target, FLAG_FROM_SUPERNODE);
    ASSERT_EQ(deliver(answer, s1), 0);
    EXPECT_TRUE(e1.next().has_value());
    for (const endpoint* again : {&s1, &s2}) {
        ASSERT_EQ(deliver(answer, *again), 0);
        EXPECT_EQ(unsolicited(), ++dropped);
        EXPECT_TRUE(all_silent());
    }
    ask(*demo, edge_mac(1), target, e1, NOW + 1);
    ASSERT_EQ(deliver(answer, s2, 0, NOW + 1), 0);
    EXPECT_TRUE(e1.next().has_value());
    EXPECT_EQ(unsolicited(), dropped);
}

TEST_F(FederationMsgs, PeerInfoForNobodyHereIsIgnored) {
    const struct {
        const char* community;  // nullptr: the federation
        mac_address asker_mac;
    } cases[] = {
        {"demo", edge_mac(9)},    // not an edge of ours
        {"demo", mac_address{}},  // no asker
        {nullptr, sn_mac(2)},     // supernodes do not ask
    };
    for (const auto& c : cases) {
        const char* name = c.community ? c.community : ctx.federation->name();
        SCOPED_TRACE(name);
        if (mac_is_zero(c.asker_mac)) add_edge(*demo, c.asker_mac, asker);
        EXPECT_EQ(deliver(peer_info(name, c.asker_mac, edge_mac(30), FLAG_FROM_SUPERNODE), s1), 0);
        EXPECT_TRUE(demo->remote_edges.empty());
        EXPECT_TRUE(ctx.federation->remote_edges.empty());
        EXPECT_TRUE(all_silent());
    }
    EXPECT_EQ(unsolicited(), std::size(cases)) << "each answers no query of ours";
}

// ---- NAK and PEER_INFO only from federated supernodes ----

TEST_F(FederationMsgs, NakAndPeerInfoFromAnyoneElseChangeNothing) {
    endpoint stranger;
    // A NAK or PEER_INFO needs both the supernode flag and the address of a federated supernode.
    // Each case lacks at least one of the two.
    const struct {
        uint16_t flags;
        const endpoint* from;
    } senders[] = {
        {0, &e2},                                // an edge
        {FLAG_FROM_SUPERNODE, &stranger},        // claims to be a supernode
        {FLAG_FROM_SUPERNODE | FLAG_SOCKET, &stranger},
        {0, &s1},                                // a supernode's address, flag clear
    };
    for (const auto& s : senders) {
        SCOPED_TRACE(s.flags);
        // A stranger claiming to be a supernode is turned away before the
        // type's own check.
        const bool claims = (s.flags & FLAG_FROM_SUPERNODE) != 0;
        const char* unknown = "dropped incoming data from unknown supernode";
        log.clear();
        EXPECT_EQ(deliver(nak("demo", edge_mac(1), s.flags), *s.from), -1);
        EXPECT_TRUE(log.contains(claims ? unknown : "dropped REGISTER_SUPER_NAK not sent by a federated supernode"));
        EXPECT_FALSE(log.contains("Rx REGISTER_SUPER_NAK"));
        // The NAK names edge 1, which would be gone if the message had been taken; the same record
        // is needed again in the next round.
        EXPECT_NE(demo->edges.find(edge_mac(1).data(), 6), nullptr);

        log.clear();
        // Edge 1 is a valid asker, so the sender is the only reason to refuse. The described peer
        // must not end up among the remote edges.
        EXPECT_EQ(deliver(peer_info("demo", edge_mac(1), edge_mac(2), s.flags), *s.from), -1);
        EXPECT_TRUE(log.contains(claims ? unknown : "dropped PEER_INFO not sent by a federated supernode"));
        EXPECT_FALSE(log.contains("Rx PEER_INFO"));
        EXPECT_TRUE(demo->remote_edges.empty());

        EXPECT_TRUE(all_silent());
        EXPECT_TRUE(stranger.silent());
    }
    EXPECT_EQ(demo->edges.size(), 2u);
}

// A supernode record that has not answered our cookie yet (a spoofed join,
// a list entry) is believed in nothing but its ACK: its NAK, PEER_INFO and
// forwarded registration are dropped as from an unknown supernode and
// change nothing, and a query is not passed on to it. Once it answers, what
// it sends is taken.
TEST_F(FederationMsgs, DormantSupernodeIsBelievedOnlyInItsAck) {
    auto unknown = [&] { return ctx.counters.drops[static_cast<std::size_t>(drop_reason::unknown_supernode)]; };
    sn1->dormant = 1;
    sn1->cookie = 0x7777u;
    sn1->awaiting_answer = 1;
    msg_register_super moved{};
    moved.cookie = 1;
    moved.edge_mac = edge_mac(2);
    moved.sock = e2.udp_sock();
    moved.auth = demo->edges.find(edge_mac(2).data(), 6)->auth;
    const std::vector<uint8_t> forwarded = encoded([&](uint8_t* b, std::size_t& i) {
        encode_register_super(b, i, make_header("demo", MSG_TYPE_REGISTER_SUPER, FLAG_FROM_SUPERNODE | FLAG_SOCKET),
                              moved);
    });
    const struct {
        const char* what;
        std::vector<uint8_t> datagram;
    } cases[] = {
        {"NAK", nak("demo", edge_mac(1), FLAG_FROM_SUPERNODE | FLAG_SOCKET)},
        {"PEER_INFO", peer_info("demo", edge_mac(1), edge_mac(9), FLAG_FROM_SUPERNODE)},
        {"forwarded registration", forwarded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        EXPECT_EQ(deliver(c.datagram, s1), -1);
        EXPECT_TRUE(log.contains("dropped incoming data from unknown supernode")) << log.text();
    }
    EXPECT_EQ(unknown(), 3u);
    EXPECT_EQ(demo->edges.size(), 2u);
    EXPECT_TRUE(demo->remote_edges.empty());
    EXPECT_TRUE(all_silent());

    ASSERT_EQ(deliver(query("demo", edge_mac(1), edge_mac(9)), e1), 0);
    EXPECT_TRUE(s1.silent()) << "a query is not passed on to it";
    EXPECT_TRUE(s2.next().has_value());

    ASSERT_EQ(deliver(ack(0x7777u, {}), s1), 0);
    EXPECT_FALSE(sn1->dormant);
    EXPECT_EQ(deliver(cases[0].datagram, s1), 0);
    EXPECT_EQ(deliver(cases[2].datagram, s1), 0);
    EXPECT_EQ(unknown(), 3u);
    EXPECT_TRUE(demo->edges.empty()) << "the NAK took edge 1, the forwarded registration edge 2";
}

}  // namespace
