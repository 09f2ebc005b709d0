// REGISTER_SUPER handling end to end over loopback sockets (the ACK or NAK
// is read back as an edge would read it), and UNREGISTER_SUPER.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "communities.h"
#include "federation_handler_test.h"
#include "view_check.h"
#include "handler_test.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "qev/federation.h"
#include "qev/handlers.h"
#include "qev/header_encryption.h"
#include "qev/own_addresses.h"
#include "qev/platform.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire.h"
#include "sn_process.h"
#include "test_edge.h"
#include "wire_values.h"

namespace {

using endpoint = loopback_endpoint;

constexpr int64_t NOW = 1700000000;

// ---- the handler ----

struct decoded_ack {
    common_header hdr;
    msg_register_super_ack ack;
    std::vector<uint8_t> sn_list;
};

decoded_ack decode_ack(const std::vector<uint8_t>& d) {
    decoded_ack out{};
    std::size_t rem = d.size();
    std::size_t idx = 0;
    EXPECT_EQ(decode_common(out.hdr, d.data(), rem, idx), 0);
    out.sn_list.resize(SN_LIST_MAX_BYTES);
    decode_register_super_ack(out.ack, out.hdr, out.sn_list.data(), d.data(), rem, idx);
    out.sn_list.resize(out.ack.sn_count * SN_ENTRY_SIZE);
    EXPECT_EQ(rem, 0u);
    return out;
}

class RegisterSuper : public handler_test {
protected:
    std::vector<uint8_t> encode(const char* community, const msg_register_super& reg, uint16_t flags = 0,
                                uint8_t ttl = 2) {
        return encoded([&](uint8_t* b, std::size_t& i) {
            encode_register_super(b, i, make_header(community, MSG_TYPE_REGISTER_SUPER, flags, ttl), reg);
        });
    }

    // Hands one datagram from `from` to the handler as the intake would.
    int deliver(const std::vector<uint8_t>& bytes, const endpoint& from, time_stamp stamp = 0,
                int64_t now = NOW) {
        return dispatch_as_received(ctx, buf_, bytes, from, now, KEY_USED_STATIC, stamp);
    }

    static msg_register_super registration(uint8_t id, const char* desc = "edge") {
        msg_register_super reg{};
        reg.cookie = 0x11223344u + id;
        reg.edge_mac = {0x02, 0xAA, 0, 0, 0, id};
        std::strncpy(reg.desc.data(), desc, reg.desc.size());
        return reg;
    }

    peer_entry* add_supernode(const endpoint& where, uint8_t id) {
        return &add_peer_at(ctx.federation->edges, {0x02, 0x5E, 0, 0, 0, id}, where, NOW);
    }

    community_entry* community(const char* name) {
        return ctx.communities.find(name, std::strlen(name));
    }

    // The type of a datagram sent into the federation (0 if it does not
    // open with the federation's static pair).
    int federation_type(std::vector<uint8_t> d) {
        const community_entry& fed = *ctx.federation;
        time_stamp stamp = 0;
        if (packet_header_decrypt(d.data(), static_cast<uint16_t>(d.size()), fed.community.data(),
                                  *fed.hdr_key_static, *fed.hdr_iv_key_static, &stamp) != 1)
            return 0;
        return d[3] & 0x1F;
    }

    log_capture log{LOG_DEBUG};
    uint8_t buf_[MAX_DATAGRAM];
};

TEST_F(RegisterSuper, NewCommunityIsCreatedAndAcknowledged) {
    endpoint edge;
    const msg_register_super reg = registration(1);
    ASSERT_EQ(deliver(encode("demo", reg), edge), 0);

    community_entry* comm = community("demo");
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->purgeable, 1);
    EXPECT_EQ(comm->is_federation, 0);
    EXPECT_EQ(comm->header_mode, HEADER_MODE_PLAIN);
    EXPECT_EQ(comm->hdr_key_static, nullptr);
    EXPECT_EQ(comm->subnet.net_prefix, 24);
    EXPECT_GE(comm->subnet.net_ip, 0x0A800000u);
    EXPECT_LE(comm->subnet.net_ip, 0x0AFFFF00u);
    EXPECT_TRUE(log.contains("new community: demo"));
    EXPECT_EQ(ctx.counters.reg_super, 1u);
    EXPECT_EQ(ctx.counters.last_reg_super, NOW);

    peer_entry* rec = comm->edges.find(reg.edge_mac.data(), reg.edge_mac.size());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->sockaddr.port, edge.sock.port());

    auto reply = edge.next();
    ASSERT_TRUE(reply);
    const decoded_ack a = decode_ack(*reply);
    EXPECT_TRUE(header_is(a.hdr, MSG_TYPE_REGISTER_SUPER_ACK, 0x0060, 2, "demo"));
    EXPECT_EQ(a.ack.cookie, reg.cookie);
    EXPECT_EQ(a.ack.src_mac, ctx.own_mac);
    // Asked for 0.0.0.0/0: an address inside the community's sub-network,
    // neither its network nor its broadcast address.
    EXPECT_EQ(a.ack.tap_addr & 0xFFFFFF00u, comm->subnet.net_ip);
    EXPECT_NE(a.ack.tap_addr & 0xFF, 0u);
    EXPECT_NE(a.ack.tap_addr & 0xFF, 0xFFu);
    EXPECT_EQ(a.ack.tap_prefix, 24);
    EXPECT_EQ(a.ack.reg_lifetime, 15);
    expect_loopback_address(a.ack.sock, edge);
    EXPECT_EQ(a.ack.auth, auth_token{});
    EXPECT_EQ(a.ack.sn_count, 0);
    EXPECT_EQ(a.ack.key_time, 0u);
    EXPECT_TRUE(edge.silent());
}

TEST_F(RegisterSuper, FixedAddressIsNotReplaced) {
    endpoint edge;
    msg_register_super reg = registration(1);
    reg.tap_addr = 0xC0A80105;  // 192.168.1.5/24
    reg.tap_prefix = 24;
    ASSERT_EQ(deliver(encode("demo", reg), edge), 0);
    auto reply = edge.next();
    ASSERT_TRUE(reply);
    const decoded_ack a = decode_ack(*reply);
    EXPECT_EQ(a.ack.tap_addr, 0u);
    EXPECT_EQ(a.ack.tap_prefix, 0);
}

TEST_F(RegisterSuper, OwnRegistrationIsIgnored) {
    endpoint edge;
    msg_register_super reg = registration(1);
    reg.edge_mac = ctx.own_mac;
    EXPECT_EQ(deliver(encode("demo", reg), edge), -1);
    EXPECT_TRUE(log.contains("Rx REGISTER_SUPER from self, ignoring"));
    EXPECT_TRUE(edge.silent());
    EXPECT_TRUE(community("demo")->edges.empty());
}

TEST_F(RegisterSuper, ForwardedToFederationUnlessMacIsZero) {
    endpoint edge;
    endpoint sn;
    add_supernode(sn, 7);

    const msg_register_super reg = registration(1);
    ASSERT_EQ(deliver(encode("demo", reg), edge), 0);

    auto fwd = sn.next();
    ASSERT_TRUE(fwd);
    const std::optional<parsed_msg> m = parse_message(*fwd);
    ASSERT_TRUE(m);
    EXPECT_TRUE(header_is(m->hdr, MSG_TYPE_REGISTER_SUPER, 0x0060, 2, "demo"));
    const msg_register_super& got = m->reg_super;
    EXPECT_EQ(got.cookie, reg.cookie);
    EXPECT_EQ(got.edge_mac, reg.edge_mac);
    EXPECT_STREQ(got.desc.data(), "edge");
    expect_loopback_address(got.sock, edge);

    // The ACK lists the supernode, port low byte first.
    auto reply = edge.next();
    ASSERT_TRUE(reply);
    const decoded_ack a = decode_ack(*reply);
    ASSERT_EQ(a.ack.sn_count, 1);
    EXPECT_EQ(a.sn_list[0], SOCK_FAMILY_IPV4);
    EXPECT_EQ(a.sn_list[2] | (a.sn_list[3] << 8), sn.sock.port());
    EXPECT_EQ(a.sn_list[25], 7);

    // An all-zero MAC is answered but neither recorded nor passed on.
    msg_register_super anon = registration(0);
    anon.edge_mac = {};
    ASSERT_EQ(deliver(encode("demo", anon), edge), 0);
    auto anon_reply = edge.next();
    ASSERT_TRUE(anon_reply);
    EXPECT_EQ(decode_ack(*anon_reply).ack.cookie, anon.cookie);
    EXPECT_EQ(community("demo")->edges.size(), 1u);
    EXPECT_TRUE(sn.silent());
}

TEST_F(RegisterSuper, FixedTokenMismatchIsRefused) {
    endpoint edge;
    endpoint sn;
    add_supernode(sn, 7);

    msg_register_super reg = registration(1);
    reg.auth.scheme = AUTH_FIXED_TOKEN;
    reg.auth.token_size = 4;
    std::memcpy(reg.auth.token.data(), "abcd", 4);
    ASSERT_EQ(deliver(encode("demo", reg), edge), 0);
    ASSERT_TRUE(edge.next());
    ASSERT_TRUE(sn.next());

    reg.auth.token[3] = 'e';
    reg.cookie = 0x55667788;
    ASSERT_EQ(deliver(encode("demo", reg), edge), 0);

    auto reply = edge.next();
    ASSERT_TRUE(reply);
    const std::optional<parsed_msg> m = parse_message(*reply);
    ASSERT_TRUE(m);
    EXPECT_TRUE(header_is(m->hdr, MSG_TYPE_REGISTER_SUPER_NAK, 0x0060, 2, "demo"));
    const msg_register_super_nak& nak = m->nak;
    EXPECT_EQ(nak.cookie, 0x55667788u);
    EXPECT_EQ(nak.edge_mac, reg.edge_mac);
    EXPECT_EQ(nak.auth, auth_token{});
    EXPECT_EQ(m->body_end, reply->size()) << "nothing after the NAK";

    EXPECT_EQ(ctx.counters.reg_super, 2u);
    EXPECT_EQ(ctx.counters.reg_super_naks, 1u);
    EXPECT_TRUE(log.contains("Tx REGISTER_SUPER_NAK for 02:AA:00:00:00:01"));
    EXPECT_TRUE(sn.silent()) << "a refused registration is not passed on";
}

TEST_F(RegisterSuper, ForwardedRegistrationMovesEdgeAway) {
    endpoint edge;
    endpoint sn;
    const msg_register_super reg = registration(1);
    ASSERT_EQ(deliver(encode("demo", reg), edge), 0);
    ASSERT_TRUE(edge.next());
    community_entry* comm = community("demo");
    ASSERT_EQ(comm->edges.size(), 1u);

    // The same edge, now registered at another supernode that tells us so.
    msg_register_super there = reg;
    there.sock = edge.wire();
    const std::vector<uint8_t> fwd = encode("demo", there, FLAG_FROM_SUPERNODE | FLAG_SOCKET);

    // Not from a federated supernode we know: nothing moves.
    deliver(fwd, sn);
    EXPECT_EQ(comm->edges.size(), 1u);
    EXPECT_TRUE(comm->remote_edges.empty());
    sn.sock.receive_all(std::chrono::milliseconds(0));

    add_supernode(sn, 7);
    EXPECT_EQ(deliver(fwd, sn), 0);
    EXPECT_TRUE(comm->edges.empty());
    const remote_edge_entry* remote = comm->remote_edges.find(reg.edge_mac.data(), reg.edge_mac.size());
    ASSERT_NE(remote, nullptr);
    ASSERT_EQ(remote->sn_addr_len, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(std::memcmp(remote->sn_addr.data(), &sn.addr, sizeof(sockaddr_in)), 0);
    EXPECT_TRUE(sn.silent());
    EXPECT_TRUE(edge.silent());
}

// Beyond --max-remote-edges (or the sender's share of it) a forwarded
// registration is dropped and counted, and moves nothing: the edge's record
// here stays.
TEST_F(RegisterSuper, ForwardedRegistrationBeyondTheBoundMovesNothing) {
    endpoint edge;
    endpoint sn;
    add_supernode(sn, 7);
    ctx.limits.max_remote_edges = 1;
    msg_register_super elsewhere = registration(2);
    elsewhere.sock = edge.wire();
    ASSERT_EQ(deliver(encode("demo", elsewhere, FLAG_FROM_SUPERNODE | FLAG_SOCKET), sn), 0);
    const msg_register_super reg = registration(1);
    ASSERT_EQ(deliver(encode("demo", reg), edge), 0);
    ASSERT_TRUE(edge.next());
    sn.sock.receive_all(std::chrono::milliseconds(0));

    msg_register_super there = reg;
    there.sock = edge.wire();
    EXPECT_EQ(deliver(encode("demo", there, FLAG_FROM_SUPERNODE | FLAG_SOCKET), sn), -1);
    community_entry* comm = community("demo");
    EXPECT_NE(comm->edges.find(reg.edge_mac.data(), reg.edge_mac.size()), nullptr);
    EXPECT_EQ(comm->remote_edges.size(), 1u);
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::remote_edge_cap)], 1u);
    EXPECT_TRUE(sn.silent());
    EXPECT_TRUE(edge.silent());
}

// A supernode in use brings a newer key time with its registration; one
// that has not answered our cookie yet does not (anyone could send that
// registration): its answer will.
TEST_F(RegisterSuper, FederationRegistrationTakesNewerKeyTime) {
    community_entry* fed = ctx.federation;
    endpoint sn, stranger;
    ctx.key_time = 100;
    peer_entry* rec = add_supernode(sn, 9);
    rec->last_seen = NOW - 30;
    view_follow_supernodes(ctx);
    msg_register_super reg = registration(9);
    reg.edge_mac = rec->mac;
    reg.auth = ctx.own_auth;
    reg.key_time = 200;

    msg_register_super strange = reg;
    strange.edge_mac = {0x02, 0x5E, 0, 0, 0, 0x77};
    strange.key_time = 300;
    ASSERT_EQ(deliver(encode(fed->name(), strange, FLAG_FROM_SUPERNODE), stranger, make_time_stamp()), 0);
    EXPECT_EQ(ctx.key_time, 100u);
    EXPECT_FALSE(log.contains("setting new key time"));

    ASSERT_EQ(deliver(encode(fed->name(), reg, FLAG_FROM_SUPERNODE), sn, make_time_stamp()), 0);
    EXPECT_EQ(ctx.key_time, 200u);
    EXPECT_TRUE(log.contains("setting new key time"));
    EXPECT_EQ(rec->last_seen, NOW);
    EXPECT_EQ(rec->fd, ctx.main_sock);

    // Everything to a supernode is encrypted with the federation's keys;
    // the new key time also brings an immediate re-registration.
    std::optional<decoded_ack> ack;
    for (auto& d : sn.sock.receive_all(std::chrono::milliseconds(200))) {
        time_stamp stamp = 0;
        ASSERT_EQ(packet_header_decrypt(d.data(), static_cast<uint16_t>(d.size()), fed->community.data(),
                                        *fed->hdr_key_static, *fed->hdr_iv_key_static, &stamp),
                  1);
        if ((d[3] & 0x1F) == MSG_TYPE_REGISTER_SUPER_ACK) ack = decode_ack(d);
    }
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ack.key_time, 200u);
    EXPECT_EQ(ack->ack.tap_addr, 0u);
    EXPECT_EQ(ack->ack.tap_prefix, 0);
    EXPECT_EQ(ack->ack.sn_count, 0) << "the registrant is not listed to itself, nor one not answering";
}

// A REGISTER_SUPER from a supernode we do not know is answered with its ACK
// and with one REGISTER_SUPER of ours, no longer than it, and makes a
// dormant record: neither believed nor heard from. Each further one from it
// draws one more, with the cookie still awaited; one shorter than ours
// draws none. Its answer puts it in use.
TEST_F(RegisterSuper, FederationJoinIsAnsweredAndRegisteredWithOnce) {
    community_entry* fed = ctx.federation;
    endpoint joiner;
    msg_register_super reg = registration(9);
    reg.auth = ctx.own_auth;
    const std::vector<uint8_t> join = encode(fed->name(), reg, FLAG_FROM_SUPERNODE);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(deliver(join, joiner, make_time_stamp(), NOW + round), 0);
        const std::vector<std::vector<uint8_t>> got = joiner.drain();
        ASSERT_EQ(got.size(), 2u) << "its ACK and our REGISTER_SUPER";
        EXPECT_EQ(federation_type(got[0]), MSG_TYPE_REGISTER_SUPER_ACK) << "the ACK first";
        const std::optional<msg_register_super> ours = federation_registration(got[1]);
        ASSERT_TRUE(ours);
        EXPECT_LE(got[1].size(), join.size());
        EXPECT_EQ(ours->edge_mac, ctx.own_mac);
        peer_entry* rec = fed->edges.find(reg.edge_mac.data(), 6);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(ours->cookie, rec->cookie);
        EXPECT_TRUE(rec->dormant);
        EXPECT_EQ(rec->last_seen, NOW) << "made now; not heard from by a registration";
    }

    msg_register_super short_reg = reg;
    short_reg.auth = {};
    ASSERT_EQ(deliver(encode(fed->name(), short_reg, FLAG_FROM_SUPERNODE), joiner, make_time_stamp()), 0);
    const std::vector<std::vector<uint8_t>> got = joiner.drain();
    ASSERT_EQ(got.size(), 1u) << "only its ACK";
    EXPECT_EQ(federation_type(got[0]), MSG_TYPE_REGISTER_SUPER_ACK);

    peer_entry* rec = fed->edges.find(reg.edge_mac.data(), 6);
    msg_register_super_ack answer{};
    answer.cookie = rec->cookie;
    answer.src_mac = reg.edge_mac;
    const std::vector<uint8_t> ack = encoded([&](uint8_t* b, std::size_t& i) {
        encode_register_super_ack(b, i, make_header(fed->name(), MSG_TYPE_REGISTER_SUPER_ACK, FLAG_FROM_SUPERNODE),
                                  answer, nullptr);
    });
    ASSERT_EQ(deliver(ack, joiner, make_time_stamp(), NOW + 3), 0);
    EXPECT_FALSE(rec->dormant);
    EXPECT_EQ(rec->last_seen, NOW + 3);
    ASSERT_EQ(deliver(join, joiner, make_time_stamp(), NOW + 4), 0);
    EXPECT_EQ(joiner.drain().size(), 1u) << "in use, it gets its ACK only";
    EXPECT_EQ(rec->last_seen, NOW + 4);
}

// A REGISTER_SUPER in the federation makes a supernode record only through
// the gate: never for one of our own addresses, never beyond the cap.
TEST_F(RegisterSuper, FederationRegistrationFromOurOwnAddressMakesNoRecord) {
    community_entry* fed = ctx.federation;
    endpoint sn;
    own_addresses_set_bound(ctx.own, INADDR_LOOPBACK, sn.port);
    msg_register_super reg = registration(9);
    reg.auth = ctx.own_auth;
    EXPECT_EQ(deliver(encode(fed->name(), reg, FLAG_FROM_SUPERNODE), sn, make_time_stamp()), -1);
    EXPECT_TRUE(fed->edges.empty());
    EXPECT_TRUE(sn.silent()) << "a refused registration is not answered";
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::own_address)], 1u);
    EXPECT_TRUE(log.contains("refused supernode 127.0.0.1:" + std::to_string(sn.port) +
                             " [02:AA:00:00:00:09] registering in the federation: it is this supernode's own "
                             "address"))
        << log.text();
}

// With --max-supernodes in use, a newcomer still waits dormant (spoofed
// joins must not fill the list against honest ones), and is refused when
// it answers.
TEST_F(RegisterSuper, FederationRegistrationBeyondTheCapIsRefusedWhenItAnswers) {
    community_entry* fed = ctx.federation;
    endpoint known, newcomer;
    ctx.limits.max_supernodes = 1;
    peer_entry* rec = add_supernode(known, 7);
    rec->last_seen = NOW - 30;
    view_follow_supernodes(ctx);

    msg_register_super reg = registration(9);
    reg.auth = ctx.own_auth;
    EXPECT_EQ(deliver(encode(fed->name(), reg, FLAG_FROM_SUPERNODE), newcomer, make_time_stamp()), 0);
    EXPECT_EQ(fed->edges.size(), 2u);
    const std::vector<msg_register_super> ours = registrations_at(newcomer);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::cap_reached)], 0u);

    msg_register_super_ack answer{};
    answer.cookie = ours[0].cookie;
    answer.src_mac = reg.edge_mac;
    const std::vector<uint8_t> ack = encoded([&](uint8_t* b, std::size_t& i) {
        encode_register_super_ack(b, i, make_header(fed->name(), MSG_TYPE_REGISTER_SUPER_ACK, FLAG_FROM_SUPERNODE),
                                  answer, nullptr);
    });
    EXPECT_EQ(deliver(ack, newcomer, make_time_stamp()), 0);
    EXPECT_EQ(fed->edges.size(), 1u);
    EXPECT_EQ(fed->edges.find(reg.edge_mac.data(), 6), nullptr);
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::cap_reached)], 1u);

    // The one in the list is still heard.
    msg_register_super again = registration(7);
    again.edge_mac = rec->mac;
    deliver(encode(fed->name(), again, FLAG_FROM_SUPERNODE), known, make_time_stamp());
    EXPECT_EQ(rec->last_seen, NOW);
    EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::cap_reached)], 1u);
}

TEST_F(RegisterSuper, UnallowedCommunityIsDiscarded) {
    endpoint edge;
    ctx.restrict_communities = 1;
    EXPECT_EQ(deliver(encode("demo", registration(1)), edge), -1);
    EXPECT_TRUE(log.contains("discarded registration with unallowed community 'demo'"));
    EXPECT_EQ(community("demo"), nullptr);
    EXPECT_TRUE(edge.silent());
}

// Each bound in turn set to one record: what it refuses gets no answer and
// leaves no record; what it leaves alone still works; room that a removal
// makes is found again.
TEST_F(RegisterSuper, RegistrationsBeyondTheBoundsAreDroppedUnanswered) {
    struct bound_case {
        const char* name;
        std::size_t sn_limits::*bound;
        const char* second_community;  // of the registration beyond the bound
    } cases[] = {{"all edges", &sn_limits::max_edges, "other"},
                 {"edges of one community", &sn_limits::max_community_edges, "demo"},
                 {"on-demand communities", &sn_limits::max_communities, "other"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sn_context_term(ctx);
        SetUp();
        ctx.limits.*c.bound = 1;
        endpoint edge;
        ASSERT_EQ(deliver(encode("demo", registration(1)), edge), 0);
        ASSERT_TRUE(edge.next());

        EXPECT_EQ(deliver(encode(c.second_community, registration(2)), edge), -1);
        EXPECT_EQ(deliver(encode(c.second_community, registration(3)), edge, 0, NOW + 1), -1);
        EXPECT_TRUE(edge.silent());
        EXPECT_EQ(ctx.counters.drops[static_cast<std::size_t>(drop_reason::cap_reached)], 2u);
        const community_entry* second = community(c.second_community);
        const std::size_t records = second ? second->edges.size() : 0;
        EXPECT_EQ(records, c.second_community == std::string("demo") ? 1u : 0u) << "no record made";
        if (c.bound == &sn_limits::max_communities) {
            EXPECT_EQ(second, nullptr);
        }
        EXPECT_TRUE(log.contains("dropped 1 registrations beyond the table bounds since the last report"));

        // The edge that is there still re-registers.
        ASSERT_EQ(deliver(encode("demo", registration(1)), edge), 0);
        EXPECT_TRUE(edge.next());
        // Its record gone, there is room for another.
        if (c.bound != &sn_limits::max_communities) {
            community("demo")->edges.erase(community("demo")->edges.begin());
            ASSERT_EQ(deliver(encode(c.second_community, registration(4)), edge), 0);
            EXPECT_TRUE(edge.next());
        }
    }
}

// Drops within the same second are counted into the next warning.
TEST_F(RegisterSuper, BoundWarningsComeAtMostOnceASecond) {
    ctx.limits.max_communities = 0;
    endpoint edge;
    for (int64_t t : {0, 0, 0, 1, 1, 3})
        EXPECT_EQ(deliver(encode("demo", registration(1)), edge, 0, NOW + t), -1);
    const std::string text = log.text();
    std::size_t lines = 0;
    for (std::size_t at = text.find("registrations beyond"); at != std::string::npos;
         at = text.find("registrations beyond", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
    EXPECT_TRUE(log.contains("dropped 1 registrations"));
    EXPECT_TRUE(log.contains("dropped 3 registrations"));
    EXPECT_TRUE(log.contains("dropped 2 registrations"));
    EXPECT_TRUE(edge.silent());
}

TEST_F(RegisterSuper, StaleTimeStampIsDropped) {
    community_entry* comm =
        &add_community(ctx, "secure", {.header_mode = HEADER_MODE_ENCRYPTED, .keys = header_keys::from_name});
    endpoint edge;
    const time_stamp long_ago = make_time_stamp() - 100 * TIME_STAMP_SECOND;
    EXPECT_EQ(deliver(encode("secure", registration(1)), edge, long_ago), -1);
    EXPECT_TRUE(log.contains("dropped REGISTER_SUPER due to time stamp error"));
    EXPECT_EQ(ctx.counters.reg_super, 1u);
    EXPECT_TRUE(comm->edges.empty());
    EXPECT_TRUE(edge.silent());
}

// ---- UNREGISTER_SUPER ----

using UnregisterSuper = federation_handler_test;

TEST_F(UnregisterSuper, NeedsTheEdgesToken) {
    community_entry* secure = &add_community(ctx, "secure", ENCRYPTED);
    const time_stamp long_ago = make_time_stamp() - 100 * TIME_STAMP_SECOND;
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

}  // namespace
