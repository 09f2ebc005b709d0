// QUERY_PEER (and PING) and PEER_INFO over loopback sockets: what the asker
// and the supernodes get, what the records look like afterwards, and who
// gets nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "federation_handler_test.h"
#include "view_check.h"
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

using PeerQueries = federation_handler_test;

// ---- PING ----

TEST_F(PeerQueries, PongDescribesThisSupernode) {
    // Federation with two supernodes and a plain community with three edges:
    // (2 + 1) * 2 + (3 + 1) = 10.
    endpoint e3;
    add_edge(*demo, edge_mac(3), e3);
    std::strcpy(ctx.version_text.data(), "test-9.8");

    ASSERT_EQ(deliver(query("demo", edge_mac(7), mac_address{}, 0, 5), asker), 0);
    auto got = asker.next();
    ASSERT_TRUE(got);
    // 24 header bytes, peer_flags, two MACs, an IPv4 sock, then the load.
    ASSERT_GE(got->size(), 50u);
    EXPECT_EQ(std::vector<uint8_t>(got->begin() + 46, got->begin() + 50), (std::vector<uint8_t>{0, 0, 0, 0x0A}));

    const decoded_peer_info d = decode_info(*got);
    EXPECT_EQ(d.hdr.ttl, 2);
    EXPECT_EQ(d.hdr.flags, FLAG_FROM_SUPERNODE);
    EXPECT_STREQ(d.hdr.community.data(), "demo");
    EXPECT_EQ(d.info.peer_flags, 0);
    EXPECT_EQ(d.info.src_mac, ctx.own_mac);
    EXPECT_EQ(d.info.peer_mac, mac_address{});
    expect_sock(d.info.sock, asker.wire());
    EXPECT_EQ(d.info.load, 10u);
    EXPECT_EQ(d.info.uptime, static_cast<uint32_t>(UPTIME));
    EXPECT_STREQ(d.info.version.data(), "test-9.8");
    EXPECT_TRUE(log.contains("Rx PING from 02:AA:00:00:00:07"));
    EXPECT_TRUE(log.contains("Tx PONG to 02:AA:00:00:00:07"));
    EXPECT_TRUE(all_silent());
}

TEST_F(PeerQueries, PingAdmissionOfUnknownCommunities) {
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
            EXPECT_TRUE(log.contains("QUERY_PEER from unknown community stranger")) << log.text();
        }
        EXPECT_TRUE(all_silent());
    }
}

TEST_F(PeerQueries, PingInEncryptedCommunityIsAnsweredWithDynamicKeys) {
    community_entry* secure = &add_community(ctx, "secure", ENCRYPTED);
    ASSERT_EQ(deliver(query("secure", edge_mac(7), mac_address{}), asker), 0);
    auto got = asker.next();
    ASSERT_TRUE(got);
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

TEST_F(PeerQueries, QueryForLocalEdgeIsAnsweredDirectly) {
    peer_entry* announcing = demo->edges.find(edge_mac(2).data(), 6);
    const wire_sock announced = ipv4_sock(192, 168, 7, 2, 5555);
    for (bool with_announced : {false, true}) {
        SCOPED_TRACE(with_announced ? "announced" : "not announced");
        if (with_announced) {
            announcing->announced_sockaddr = announced;
            view_follow_edge(demo->edges, *announcing);
        }
        ASSERT_EQ(deliver(query("demo", edge_mac(1), edge_mac(2), 0, 4), e1), 0);
        auto got = e1.next();
        ASSERT_TRUE(got);
        const decoded_peer_info d = decode_info(*got);
        EXPECT_EQ(d.hdr.ttl, 2);
        EXPECT_EQ(d.hdr.flags, with_announced ? 0x0060 : 0x0020);
        EXPECT_STREQ(d.hdr.community.data(), "demo");
        EXPECT_EQ(d.info.peer_flags, 0);
        EXPECT_EQ(d.info.src_mac, edge_mac(1));
        EXPECT_EQ(d.info.peer_mac, edge_mac(2));
        expect_sock(d.info.sock, e2.wire());
        if (with_announced) expect_sock(d.info.alt_sock, announced);
        EXPECT_EQ(d.info.load, 0u);
        EXPECT_EQ(d.info.uptime, 0u);
        EXPECT_STREQ(d.info.version.data(), "");
        EXPECT_TRUE(log.contains("Tx PEER_INFO to 02:AA:00:00:00:01"));
        EXPECT_TRUE(all_silent()) << "nobody else hears of it";
    }
}

TEST_F(PeerQueries, QueryForUnknownEdgeTravelsOneHop) {
    endpoint stale;
    add_supernode(stale, 3, NOW - 90);
    community_entry* secure = &add_community(ctx, "secure", ENCRYPTED);
    add_edge(*secure, edge_mac(1), e1);
    for (community_entry* comm : {demo, secure}) {
        SCOPED_TRACE(comm->name());
        const std::vector<uint8_t> sent = query(comm->name(), edge_mac(1), edge_mac(9), 0, 5);
        log.clear();
        ASSERT_EQ(deliver(sent, e1), 0);
        EXPECT_TRUE(log.contains("QUERY_PEER from unknown edge 02:AA:00:00:00:01, forwarding to all other supernodes"));
        for (endpoint* sn : {&s1, &s2}) {
            auto got = sn->next();
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), 38u);
            if (comm->header_mode == HEADER_MODE_ENCRYPTED) decrypt_dynamic(*got, *comm);
            // The received query with one hop less and the supernode flag.
            std::vector<uint8_t> expected = sent;
            expected[1] = 4;
            expected[3] |= FLAG_FROM_SUPERNODE;
            EXPECT_EQ(*got, expected);
        }
        EXPECT_TRUE(stale.silent()) << "a supernode not heard for 90 s is skipped";
        EXPECT_TRUE(all_silent());

        // The same query as passed on by a supernode goes no further.
        log.clear();
        EXPECT_EQ(deliver(query(comm->name(), edge_mac(1), edge_mac(9), FLAG_FROM_SUPERNODE, 4), s1), 0);
        EXPECT_TRUE(log.contains("QUERY_PEER on unknown edge from supernode 02:AA:00:00:00:01, dropping the packet"));
        EXPECT_TRUE(all_silent());
        EXPECT_TRUE(stale.silent());
    }
}

// ---- PEER_INFO ----

TEST_F(PeerQueries, PeerInfoReachesTheAskerAndAssociatesThePeer) {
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
TEST_F(PeerQueries, PeerInfoIsTakenOnlyAsTheAnswerToAPendingQuery) {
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
        if (c.asker_moves) {
            e1_record->sockaddr = asker.wire();
            view_follow_edge(demo->edges, *e1_record);
        }
        ASSERT_EQ(deliver(peer_info("demo", edge_mac(c.answer_asker), answered, FLAG_FROM_SUPERNODE), s1, 0,
                          c.answered_at),
                  0);
        e1_record->sockaddr = e1.wire();
        view_follow_edge(demo->edges, *e1_record);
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

TEST_F(PeerQueries, PeerInfoForNobodyHereIsIgnored) {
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

}  // namespace
