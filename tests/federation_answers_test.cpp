// REGISTER_SUPER_ACK and REGISTER_SUPER_NAK over loopback sockets, and what
// the intake lets through of each kind of message from whom: what the
// receivers get, what the records look like afterwards, and who gets
// nothing.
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

using FederationAnswers = federation_handler_test;

// ---- dispatch from the intake ----

TEST_F(FederationAnswers, IntakeDispatchesEachTypeToItsHandler) {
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
        EXPECT_EQ(process_udp(ctx, reinterpret_cast<const sockaddr*>(&asker.addr), sizeof asker.addr,
                              ctx.main_sock, d.data(), d.size(), NOW),
                  -1)
            << c.log;
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_FALSE(log.contains("unable to handle packet type"));
    }
    EXPECT_TRUE(all_silent());
}

// ---- REGISTER_SUPER_ACK ----

// The supernodes an accepted ACK lists that we did not know are dormant
// until they answer, and are registered with at once (not at the next
// refresh): an honest one is in use within a round trip.
TEST_F(FederationAnswers, AckAddsTheNewSupernodesItListsAndRegistersWithThemAtOnce) {
    sn1->cookie = 0xABCD0001u;
    sn2->last_seen = NOW - 5;
    view_follow_supernodes(ctx);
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

TEST_F(FederationAnswers, AckTakesOnlyANewerKeyTime) {
    ctx.key_time = 100;
    sn1->cookie = 0xABCD0005u;
    for (uint32_t offered : {50u, 100u, 200u}) {
        SCOPED_TRACE(offered);
        log.clear();
        ASSERT_EQ(deliver(ack(sn1->cookie, {}, offered), s1), 0);
        EXPECT_EQ(ctx.key_time, offered > 100 ? offered : 100u);
        EXPECT_EQ(log.contains("setting new key time"), offered > 100);
    }
}

TEST_F(FederationAnswers, AckWithOldCookieOnlyRefreshes) {
    sn1->cookie = 0x11111111u;
    sn1->last_seen = NOW - 30;
    view_follow_supernodes(ctx);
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
TEST_F(FederationAnswers, RefusedAcksAreCountedByCause) {
    auto drops = [&](drop_reason r) { return ctx.counters.drops[static_cast<std::size_t>(r)]; };
    endpoint stranger, s3;
    peer_entry* dormant = add_supernode(s3, 3, NOW - 4);
    dormant->dormant = 1;
    view_follow_supernodes(ctx);
    dormant->cookie = 0x3333u;
    sn1->last_seen = NOW - 30;
    sn2->last_seen = NOW - 30;
    view_follow_supernodes(ctx);

    // The refresh registers with both quiet supernodes, and a forced one
    // (a new key time) right after replaces both cookies. s2 answered the
    // first in between, s1 did not.
    refresh_federation(ctx, ctx.federation, NOW, false);
    const uint32_t first1 = sn1->cookie;
    ASSERT_EQ(deliver(ack(sn2->cookie, {}, 0, sn_mac(2)), s2), 0);
    const uint32_t first2 = registrations_at(s2).at(0).cookie;
    refresh_federation(ctx, ctx.federation, NOW, true);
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

TEST_F(FederationAnswers, AckRefusals) {
    endpoint stranger;
    const time_stamp long_ago = make_time_stamp() - 100 * TIME_STAMP_SECOND;
    const std::vector<std::pair<wire_sock, mac_address>> one_new = {{ipv4_sock(10, 0, 0, 3, 7655), sn_mac(3)}};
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
    sn1->last_seen = NOW - 30;
    view_follow_supernodes(ctx);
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
TEST_F(FederationAnswers, AckToARecordWithCookieZeroIsNotTaken) {
    ASSERT_EQ(sn1->cookie, 0u) << "as note_federated_supernode makes it";
    sn1->last_seen = NOW - 30;
    view_follow_supernodes(ctx);
    endpoint s3;
    peer_entry* unnamed = add_supernode(s3, 3, NOW - 30);
    ctx.federation->edges.rekey(unnamed, [](peer_entry& p) { p.mac = mac_address{}; });  // as -l makes it
    ctx.key_time = 100;

    endpoint phantom;  // loopback only: were the list taken, the new key time would register with it
    const std::vector<std::pair<wire_sock, mac_address>> injected = {
        {phantom.wire(), sn_mac(7)}, {s2.wire(), sn_mac(8)}};
    ASSERT_EQ(deliver(ack(0, injected, 200), s1), 0);
    ASSERT_EQ(deliver(ack(0, injected, 200, sn_mac(3)), s3), 0);
    EXPECT_EQ(ctx.federation->edges.size(), 3u) << "nothing listed is added";
    EXPECT_EQ(ctx.key_time, 100u);
    EXPECT_EQ(sn1->last_seen, NOW - 30);
    EXPECT_EQ(unnamed->last_seen, NOW - 30);
    EXPECT_TRUE(mac_is_zero(unnamed->mac)) << "an unasked ACK does not name the record";
    const std::string text = log.text();
    std::size_t lines = 0;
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
TEST_F(FederationAnswers, AckListPassesTheGate) {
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
TEST_F(FederationAnswers, AckTeachesWhereWeAreSeenFromForListsOnly) {
    auto drops = [&](drop_reason r) { return ctx.counters.drops[static_cast<std::size_t>(r)]; };
    endpoint s9, reported;
    peer_entry* held = add_supernode(s9, 9, NOW - 25);
    sn1->cookie = 0xABCD0003u;

    ASSERT_EQ(deliver(ack(0xABCD0004u, {}, 0, sn_mac(1), nullptr, FLAG_FROM_SUPERNODE, s9.wire()), s1), 0);
    EXPECT_FALSE(is_own_address(ctx.own, s9.wire())) << "not from a stale ACK";
    ASSERT_EQ(deliver(ack(0xABCD0003u, {}, 0, sn_mac(1), nullptr, FLAG_FROM_SUPERNODE, s9.wire()), s1), 0);
    EXPECT_TRUE(is_own_address(ctx.own, s9.wire()));
    EXPECT_FALSE(held->dormant);

    refresh_federation(ctx, ctx.federation, NOW, false);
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

TEST_F(FederationAnswers, NakIsPassedToTheEdgeAndItsRecordRemoved) {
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
    EXPECT_EQ(deliver(nak(ctx.federation->name(), sn_mac(2), FLAG_FROM_SUPERNODE), s1), 0);
    EXPECT_EQ(ctx.federation->edges.size(), 2u);
    EXPECT_TRUE(all_silent());
}

TEST_F(FederationAnswers, NakInCommunityWithUsersCarriesTheTrailerCheck) {
    community_entry* users = &add_community(ctx, "users", ENCRYPTED);
    users->users.add([](user_entry& u) { u.public_key[0] = 1; });
    view_follow_community(*users);
    add_edge(*users, edge_mac(1), e1);
    for (std::size_t i = 0; i < trailer_check.size(); ++i) trailer_check[i] = static_cast<uint8_t>(0xC0 + i);

    const std::vector<uint8_t> sent = nak("users", edge_mac(1), FLAG_FROM_SUPERNODE);
    ASSERT_EQ(deliver(sent, s1), 0);
    auto got = e1.next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), sent.size() + 16);
    EXPECT_EQ(std::vector<uint8_t>(got->end() - 16, got->end()),
              std::vector<uint8_t>(trailer_check.begin(), trailer_check.end()));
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

// ---- NAK and PEER_INFO only from federated supernodes ----

TEST_F(FederationAnswers, NakAndPeerInfoFromAnyoneElseChangeNothing) {
    endpoint stranger;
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
        EXPECT_NE(demo->edges.find(edge_mac(1).data(), 6), nullptr);

        log.clear();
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
TEST_F(FederationAnswers, DormantSupernodeIsBelievedOnlyInItsAck) {
    auto unknown = [&] { return ctx.counters.drops[static_cast<std::size_t>(drop_reason::unknown_supernode)]; };
    sn1->dormant = 1;
    view_follow_supernodes(ctx);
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
