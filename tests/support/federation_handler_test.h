// A fixture for the handlers of what federated supernodes send and of the
// peer queries: community "demo" (plain headers) with edges 1 and 2, the
// federation with supernodes 1 and 2 heard just now, an endpoint for each,
// and the datagrams each kind of sender would send.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "communities.h"
#include "handler_test.h"
#include "log_capture.h"
#include "loopback_endpoint.h"
#include "qev/header_encryption.h"
#include "qev/intake.h"
#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire.h"
#include "view_check.h"
#include "wire_values.h"

class federation_handler_test : public handler_test {
protected:
    using endpoint = loopback_endpoint;

    static constexpr int64_t NOW = 1700000000;
    static constexpr int64_t UPTIME = 1234;

    // A community with encrypted headers whose dynamic pair differs from the
    // static one, so that a message under the wrong pair shows.
    static inline const community_opts ENCRYPTED = {.header_mode = HEADER_MODE_ENCRYPTED,
                                                    .keys = header_keys::dynamic_apart};

    static mac_address edge_mac(uint8_t id) {
        return {0x02, 0xAA, 0, 0, 0, id};
    }
    static mac_address sn_mac(uint8_t id) {
        return {0x02, 0x5E, 0, 0, 0, id};
    }

    static void expect_sock(const wire_sock& got, const wire_sock& want) {
        EXPECT_EQ(got.family, want.family);
        EXPECT_EQ(got.port, want.port);
        EXPECT_EQ(got.addr, want.addr);
    }

    struct decoded_peer_info {
        common_header hdr{};
        msg_peer_info info{};
    };

    static decoded_peer_info decode_info(const std::vector<uint8_t>& d) {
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
    static void decrypt_dynamic(std::vector<uint8_t>& d, const community_entry& comm) {
        time_stamp stamp = 0;
        ASSERT_EQ(packet_header_decrypt(d.data(), static_cast<uint16_t>(d.size()), comm.community.data(),
                                        *comm.hdr_key_dynamic, *comm.hdr_iv_key_dynamic, &stamp),
                  1);
    }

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
        view_follow_edge(target.edges, p);
        return &p;
    }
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
        for (endpoint* e : {&e1, &e2, &s1, &s2, &asker}) quiet = e->silent() && quiet;
        return quiet;
    }

    log_capture log{LOG_DEBUG};
    endpoint e1, e2, s1, s2, asker;
    community_entry* demo = nullptr;
    peer_entry* sn1 = nullptr;
    peer_entry* sn2 = nullptr;
    std::array<uint8_t, 16> trailer_check{};
    uint8_t buf_[MAX_DATAGRAM];
};
